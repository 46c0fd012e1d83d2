// Assertions for coroutine bodies: ASSERT_* returns from a plain function; these end the
// coroutine instead. Each is one statement, safe under an unbraced if/else.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (0)
#define CO_ASSERT_OK(result)                                        \
  do {                                                              \
    if (auto&& r_ = (result); !r_.ok()) {                           \
      ADD_FAILURE() << #result " failed: " << r_.error().Message(); \
      co_return;                                                    \
    }                                                               \
  } while (0)
#define CO_ASSERT_NO_ERROR(err)                          \
  do {                                                   \
    if (auto&& e_ = (err)) {                             \
      ADD_FAILURE() << #err " failed: " << e_.Message(); \
      co_return;                                         \
    }                                                    \
  } while (0)
