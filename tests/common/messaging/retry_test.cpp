/*
 * Tests the retry loop of the messaging code without a broker, by feeding it operations whose
 * answers are known beforehand. The backoff calculation and the default predicate are checked
 * directly from tables. The loop itself runs as a coroutine on a test I/O thread and is judged by
 * how many calls it made, which error came back and how long it took. The later cases cover
 * exhaustion and a context that ends while the loop is waiting.
 */
#include "common/messaging/retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "common/messaging/errors.hpp"
#include "support/io_thread.hpp"

namespace quorvex::common::messaging {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Changes just the two backoff limits, so the retry count and the predicate under test stay the
// defaults while the waits shrink to a few milliseconds.
RetryPolicy Fast() {
  RetryPolicy p = DefaultRetryPolicy();
  p.InitialBackoff = 1ms;
  p.MaxBackoff = 4ms;
  return p;
}

// An operation that answers from a script, one error per call, then success; counts the calls.
struct Scripted {
  std::vector<common::Error> answers;
  int calls = 0;

  // The returned operation keeps a pointer to this object, so the object must stay in place and
  // outlive the run.
  RetryOperation Op() {
    return [this](const Context&) -> asio::awaitable<common::Error> {
      // The index is taken before the count goes up. With two answers, calls 0 and 1 return them
      // and call 2 is past the end, so it yields an empty error, which means success.
      int i = calls++;
      co_return i < static_cast<int>(answers.size()) ? answers[i] : common::Error();
    };
  }
};

TEST(RetryTest, BackoffGrowsIsCappedAndJittered) {
  const RetryPolicy p = DefaultRetryPolicy();
  struct Case {
    int attempt;
    Nanos low, high;
  };
  // The base doubles from 500 ms and jitter moves it by up to 10 %: attempt 2 gives 2000 ms, so
  // 1800 to 2200. Attempt 10 would be 512 s and is held at 30 s. The range there still reaches 33
  // s, so jitter comes after the cap. Attempt 60 would not fit a 64-bit nanosecond count if it
  // were simply doubled, and must still land on the cap.
  const Case cases[] = {
      {0, 450ms, 550ms}, {1, 900ms, 1100ms}, {2, 1800ms, 2200ms}, {10, 27s, 33s}, {60, 27s, 33s},
  };
  for (const auto& c : cases) {
    std::set<Nanos::rep> seen;
    for (int i = 0; i < 200; ++i) {
      Nanos d = CalculateBackoff(c.attempt, p);
      EXPECT_GE(d, c.low) << c.attempt;
      EXPECT_LE(d, c.high) << c.attempt;
      seen.insert(d.count());
    }
    EXPECT_GT(seen.size(), 1u) << "no jitter at attempt " << c.attempt;
  }
}

TEST(RetryTest, DefaultShouldRetry) {
  const common::Error plain = NewError("boom");
  struct Case {
    const char* name;
    common::Error err;
    bool retry;
  };
  const Case cases[] = {
      {"timeout", ErrTimeout, true},
      {"wrapped timeout", Errorf("read: {}", ErrTimeout), true},
      {"connection failed", ErrConnectionFailed, true},
      {"publish failed", ErrPublishFailed, true},
      {"subscribe failed", ErrSubscribeFailed, true},
      {"acknowledge failed", ErrAcknowledgeFailed, true},
      {"consumer group failed", ErrConsumerGroupFailed, true},
      {"bus closed", ErrMessageBusClosed, false},
      {"not subscribed", ErrNotSubscribed, false},
      {"retry exhausted", ErrRetryExhausted, false},
      {"plain", plain, false},
      {"temporary bus error", NewStreamError(plain, "t", true), true},
      {"connection bus error", NewConnectionError(plain, 1s), true},
      // The type decides over the fixed value it wraps.
      {"permanent publish error", NewPublishError(plain, "t", false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(DefaultShouldRetry(c.err), c.retry) << c.name;
}

TEST(RetryTest, RunWithRetryOutcomes) {
  quorvex::testing::TestIoThread io;
  const common::Error permanent = NewPublishError(NewError("bad"), "t", false);
  const common::Error plain = NewError("not retryable");
  struct Case {
    const char* name;
    std::vector<common::Error> answers;
    int calls;
    common::Error same;  // returned unchanged when set
  };
  const Case cases[] = {
      {"success at once", {}, 1, {}},
      {"success on the third call", {ErrTimeout, ErrConnectionFailed}, 3, {}},
      {"permanent error", {permanent}, 1, permanent},
      {"not retryable", {plain}, 1, plain},
      {"retryable, then not", {ErrTimeout, plain}, 2, plain},
  };
  for (const auto& c : cases) {
    Scripted op{c.answers};
    auto err = io.Run(RunWithRetry(Context::Background(), op.Op(), Fast()));
    EXPECT_EQ(op.calls, c.calls) << c.name;
    // An error converts to true when it is set, so a row with an empty `same` expects success.
    if (c.same) {
      EXPECT_TRUE(err == c.same) << c.name << ": " << err.Message();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }
}

TEST(RetryTest, ExhaustedAfterFourCallsWrappingTheLastError) {
  quorvex::testing::TestIoThread io;
  // More failures than the policy allows calls, so the script cannot run out and turn into a
  // success.
  Scripted op{std::vector<common::Error>(10, ErrTimeout)};
  RetryPolicy p = Fast();
  p.InitialBackoff = 20ms;
  p.MaxBackoff = 1s;
  auto start = std::chrono::steady_clock::now();
  auto err = io.Run(RunWithRetry(Context::Background(), op.Op(), p));
  auto took = std::chrono::steady_clock::now() - start;
  // The first call plus three retries.
  EXPECT_EQ(op.calls, 4);
  EXPECT_EQ(err.Message(), "retry attempts exhausted: operation timed out");
  EXPECT_TRUE(Is(err, ErrRetryExhausted));
  EXPECT_TRUE(Is(err, ErrTimeout));
  // Three waits of about 20, 40 and 80 ms (each at least 90 % of that).
  EXPECT_GE(took, 126ms);

  // Without a predicate the default one decides; a negative count still makes one call.
  Scripted once{{ErrTimeout}};
  p.ShouldRetry = nullptr;
  p.MaxRetries = -1;
  err = io.Run(RunWithRetry(Context::Background(), once.Op(), p));
  EXPECT_EQ(once.calls, 1);
  EXPECT_TRUE(Is(err, ErrRetryExhausted));
}

TEST(RetryTest, AContextThatEndsDuringTheWaitStopsTheRetries) {
  quorvex::testing::TestIoThread io;
  RetryPolicy slow = DefaultRetryPolicy();  // first wait about 500 ms

  auto [ctx, cancel] = Context::Background().WithCancel();
  int calls = 0;
  // Cancels from inside the call and then returns a retryable error. The loop therefore reaches
  // its wait with a context that has already ended, and must not sleep.
  RetryOperation cancelling = [&](const Context&) -> asio::awaitable<common::Error> {
    ++calls;
    cancel();
    co_return ErrTimeout;
  };
  auto start = std::chrono::steady_clock::now();
  auto err = io.Run(RunWithRetry(ctx, cancelling, slow));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Message(), "operation cancelled during retry: context canceled");
  EXPECT_TRUE(Is(err, ErrCanceled));
  // The shortest possible first wait is 450 ms, so finishing under 400 ms shows that the wait was
  // cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);

  Scripted op{std::vector<common::Error>(10, ErrTimeout)};
  // The 50 ms deadline falls inside the first wait, so the second call is never made.
  err = io.Run(RunWithRetry(Context::Background().WithTimeout(50ms), op.Op(), slow));
  EXPECT_EQ(op.calls, 1);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(err.Message(), "operation cancelled during retry: context deadline exceeded");
}

}  // namespace
}  // namespace quorvex::common::messaging
