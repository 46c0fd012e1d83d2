/*
 * Derives contexts from one another and checks what passes down the chain. Values, deadlines and
 * cancellation reach the children, while a value set on a child stays invisible to its parent.
 * WithoutCancel keeps the values but drops both the cancellation and the deadline.
 */
#include "common/context/context.hpp"

#include <gtest/gtest.h>

namespace quorvex::common {
namespace {

struct UserIdKey {
  using type = std::string;
};
struct CountKey {
  using type = int;
};

TEST(Context, ValuesAreTypedAndInherited) {
  auto root = Context::Background();
  EXPECT_EQ(root.Value<UserIdKey>(), nullptr);
  auto a = root.WithValue<UserIdKey>("alice");
  auto b = a.WithValue<CountKey>(3);
  ASSERT_NE(b.Value<UserIdKey>(), nullptr);
  EXPECT_EQ(*b.Value<UserIdKey>(), "alice");
  EXPECT_EQ(*b.Value<CountKey>(), 3);
  EXPECT_EQ(a.Value<CountKey>(), nullptr);
  // Setting a key again shadows the value for c alone; b still reads "alice".
  auto c = b.WithValue<UserIdKey>("bob");
  EXPECT_EQ(*c.Value<UserIdKey>(), "bob");
  EXPECT_EQ(*b.Value<UserIdKey>(), "alice");
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithValue<CountKey>(1).WithCancel();
  int fired = 0;
  // The registration has to be kept in a variable, because dropping it unregisters the callback.
  auto reg = child.OnCancel([&] { ++fired; });
  EXPECT_FALSE(child.Err());
  cancel();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(fired, 1);
  cancel();
  EXPECT_EQ(fired, 1);
  int late = 0;
  // Registering on a context that has already ended runs the callback at once.
  auto reg2 = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  (void)cancel_child;
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int fired = 0;
  {
    auto reg = ctx.OnCancel([&] { ++fired; });
  }
  cancel();
  EXPECT_EQ(fired, 0);
}

TEST(Context, DeadlineAndDetachedChild) {
  auto past = Context::Background().WithTimeout(std::chrono::milliseconds(-1));
  EXPECT_TRUE(Is(past.Err(), ErrDeadlineExceeded));
  // A child cannot outlast its parent: the earlier, already past deadline wins over one hour from
  // now.
  auto later = past.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(later.Deadline(), past.Deadline());
  auto [c, cancel] = past.WithValue<CountKey>(7).WithCancel();
  cancel();
  auto detached = c.WithoutCancel();
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(*detached.Value<CountKey>(), 7);
}

}  // namespace
}  // namespace quorvex::common
