// Assertions for coroutine bodies: ASSERT_* returns from a plain function; these end the
// coroutine instead.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                  \
  if (!(cond)) {                              \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                \
  }
#define CO_ASSERT_OK(result)                                      \
  if (auto&& r_ = (result); !r_.ok()) {                           \
    ADD_FAILURE() << #result " failed: " << r_.error().Message(); \
    co_return;                                                    \
  }
#define CO_ASSERT_NO_ERROR(err)                        \
  if (auto&& e_ = (err)) {                             \
    ADD_FAILURE() << #err " failed: " << e_.Message(); \
    co_return;                                         \
  }
