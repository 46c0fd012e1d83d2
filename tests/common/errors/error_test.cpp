/*
 * Checks that Errorf keeps each error passed to it as a reachable cause, which Is finds by
 * identity and As by type, and that an empty Error stands for success, also inside a Result.
 */
#include "common/errors/error.hpp"

#include <gtest/gtest.h>

namespace quorvex::common {
namespace {

struct CodeError : TextError {
  explicit CodeError(int c) : TextError("code " + std::to_string(c)), code(c) {}
  int code;
};

TEST(Error, WrapKeepsTextAndIdentity) {
  const Error sentinel = NewError("message bus is closed");
  Error inner = Errorf("publish: {}", sentinel);
  Error outer = Errorf("failed to connect to redis: {}", inner);
  EXPECT_EQ(outer.Message(), "failed to connect to redis: publish: message bus is closed");
  EXPECT_TRUE(Is(outer, sentinel));
  // The text is equal but the error comes from another NewError call, so it does not match: Is
  // compares identity, not text.
  EXPECT_FALSE(Is(outer, NewError("message bus is closed")));
}

TEST(Error, TwoCausesBothReachable) {
  const Error a = NewError("a");
  const Error b = NewError("b");
  Error both = Errorf("{}: {}", a, b);
  EXPECT_EQ(both.Message(), "a: b");
  EXPECT_TRUE(Is(both, a));
  EXPECT_TRUE(Is(both, b));
}

TEST(Error, AsFindsTypedNodeThroughWraps) {
  // A typed error enters through a shared_ptr to its node, and As later hands back a pointer to
  // that node with its extra fields.
  Error typed(std::make_shared<CodeError>(404));
  Error wrapped = Errorf("x: {}", Errorf("y: {}", typed));
  const auto* found = As<CodeError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 404);
  EXPECT_EQ(As<CodeError>(NewError("plain")), nullptr);
  EXPECT_EQ(As<CodeError>(Error()), nullptr);
}

TEST(Error, EmptyMeansSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  Result<int> ok = 3;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(ok.error());
  // A Result is built directly from either a value or an Error, and ok() tells which one it holds.
  Result<int> bad = NewError("boom");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "boom");
}

}  // namespace
}  // namespace quorvex::common
