/*
 * Drives the retry loop on simulated time, so waits of up to three minutes finish without real
 * sleeping. Each test hands RetryWithBackoff a scripted check and a FakeClock that it keeps a
 * pointer to, then reads the recorded pauses, attempt times or log lines. Time moves only through
 * Sleep or when a check advances the clock itself, so the schedule can be compared with exact
 * figures. The tests cover success after failures, giving up, an expired context, access to the
 * last error and what is logged.
 */
#include "common/readiness/retry.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "common/json/json.hpp"
#include "support/http_server_test_server.hpp"
#include "support/run_sync.hpp"

namespace quorvex::common::readiness {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A clock that advances only when the wait sleeps or a check takes time.
class FakeClock : public RetryClock {
 public:
  TimePoint Now() override { return now; }
  // Records the pause, moves the simulated time forward by it and finishes at once, so the next
  // Now() already shows the wait as over.
  asio::awaitable<void> Sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    now += d;
    co_return;
  }
  TimePoint now{};
  std::vector<std::chrono::nanoseconds> sleeps;
};

// Uses the default limits and passes no logger. The service name given here is the one that the
// error messages below start with. The caller keeps its own pointer to the clock to inspect it
// afterwards.
Error RunWait(const Context& ctx, HealthCheckFunc check, std::shared_ptr<FakeClock> clock) {
  return quorvex::testing::RunHere(
      RetryWithBackoff(ctx, "execution service", std::move(check), clock));
}

TEST(RetryWithBackoff, ReadyOnFourthAttemptAfterFourteenSeconds) {
  auto clock = std::make_shared<FakeClock>();
  std::vector<RetryClock::TimePoint> attempts;
  auto err = RunWait(
      Context::Background(),
      [&](const Context&) -> asio::awaitable<Error> {
        attempts.push_back(clock->now);
        // The attempt is recorded before the test of the count, so the sizes 1, 2 and 3 fail and
        // the fourth call succeeds.
        co_return attempts.size() < 4 ? NewError("connection refused") : Error();
      },
      clock);
  EXPECT_FALSE(err);
  ASSERT_EQ(attempts.size(), 4u);
  // The pause doubles after each failure, and 2 + 4 + 8 gives the 14 seconds between the first and
  // the last attempt. No pause follows the success.
  EXPECT_EQ(clock->sleeps, (std::vector<std::chrono::nanoseconds>{2s, 4s, 8s}));
  EXPECT_EQ(attempts.back() - attempts.front(), 14s);
}

TEST(RetryWithBackoff, NeverReadyGivesUpAtThreeMinutesWithLastError) {
  auto clock = std::make_shared<FakeClock>();
  std::vector<std::chrono::nanoseconds> at;
  auto start = clock->now;
  auto err = RunWait(
      Context::Background(),
      [&](const Context& attempt) -> asio::awaitable<Error> {
        at.push_back(clock->now - start);
        // Each attempt gets its own ten-second deadline.
        EXPECT_TRUE(attempt.Remaining().has_value());
        EXPECT_LE(*attempt.Remaining(), 10s);
        // The check itself costs time, so later attempts drift: the ninth starts after eight
        // checks, 8 x 4 ms = 32 ms past its round figure. That is why the comparison below allows
        // 100 ms.
        clock->now += 4ms;
        co_return NewError("unhealthy status code: 503");
      },
      clock);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "execution service not available after 3m0s (last error: unhealthy status code: 503)");
  // Attempts at about 0, 2, 6, 14, 30, 60, 90, 120 and 150 seconds.
  std::vector<std::chrono::nanoseconds> want = {0s, 2s, 6s, 14s, 30s, 60s, 90s, 120s, 150s};
  // The pauses double through 2, 4, 8 and 16 s and then stay at 30 s. After the ninth attempt, at
  // 150 s, another 30 s would reach the three-minute limit, so there is no tenth. The check also
  // keeps the loop below inside both vectors.
  ASSERT_EQ(at.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_GE(at[i], want[i]);
    EXPECT_LT(at[i], want[i] + 100ms);
  }
}

TEST(RetryWithBackoff, ContextAlreadyPastItsDeadlineRunsNoCheck) {
  auto clock = std::make_shared<FakeClock>();
  int calls = 0;
  // A negative timeout puts the deadline in the past before the wait begins.
  auto err = RunWait(
      Context::Background().WithTimeout(-1s),
      [&](const Context&) -> asio::awaitable<Error> {
        ++calls;
        co_return Error();
      },
      clock);
  ASSERT_TRUE(err);
  EXPECT_EQ(calls, 0);
  // No check ran, so the message has no "last error" part, and the time waited is given as 0s.
  EXPECT_EQ(err.Message(), "execution service not available after 0s");
}

TEST(RetryWithBackoff, LastErrorStaysReachable) {
  auto clock = std::make_shared<FakeClock>();
  // Every attempt returns this same error, so Is can tell whether the final error still leads back
  // to it and does not merely repeat its text.
  const Error sealed = NewError("vault is sealed");
  auto err = RunWait(
      Context::Background(), [&](const Context&) -> asio::awaitable<Error> { co_return sealed; },
      clock);
  EXPECT_TRUE(Is(err, sealed));
}

TEST(RetryWithBackoff, EveryFailedAttemptIsLoggedWithItsErrorAndNextPause) {
  auto sink = std::make_shared<quorvex::testing::CapturingSink>();
  auto clock = std::make_shared<FakeClock>();
  int calls = 0;
  // Called directly because RunWait offers no way to pass a logger or another service name.
  auto err = quorvex::testing::RunHere(RetryWithBackoff(
      Context::Background(), "Redis",
      [&](const Context&) -> asio::awaitable<Error> {
        // The count goes up before it is compared and before the message is built, so the failures
        // read #1, #2 and #3, and the fourth call succeeds.
        co_return ++calls < 4 ? Errorf("dial tcp: connection refused #{}", calls) : Error();
      },
      clock, {}, quorvex::testing::CaptureLogger(sink)));
  EXPECT_FALSE(err);

  std::vector<boost::json::object> warnings;
  // The sink holds one JSON object per line, so each line is parsed on its own.
  std::istringstream lines(sink->Text());
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    warnings.push_back(v->as_object());
  }
  // Four attempts make three failures, and the success adds no line. The exact count also keeps
  // pauses[i] within its three entries.
  ASSERT_EQ(warnings.size(), 3u) << sink->Text();
  const char* pauses[] = {"2s", "4s", "8s"};
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    auto& w = warnings[i];
    EXPECT_EQ(w["level"].as_string(), "warn");
    EXPECT_EQ(w["msg"].as_string(), "Dependency not available, retrying");
    EXPECT_EQ(w["service"].as_string(), "Redis");
    // Attempts are numbered from 1 while i starts at 0. The first warning has attempt 1, error #1
    // and a pause of 2s.
    EXPECT_EQ(w["attempt"].as_int64(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(w["error"].as_string(), "dial tcp: connection refused #" + std::to_string(i + 1));
    EXPECT_EQ(w["retry_in"].as_string(), pauses[i]);
  }
}

TEST(RetryWithBackoff, AFailureThatEndsTheWaitIsLeftToTheCaller) {
  auto sink = std::make_shared<quorvex::testing::CapturingSink>();
  auto clock = std::make_shared<FakeClock>();
  RetryLimits limits;
  limits.Overall = 1s;  // the first pause (2 s) would pass the limit
  auto err = quorvex::testing::RunHere(RetryWithBackoff(
      Context::Background(), "Vault",
      [](const Context&) -> asio::awaitable<Error> { co_return NewError("vault is sealed"); },
      clock, limits, quorvex::testing::CaptureLogger(sink)));
  EXPECT_TRUE(err);
  // The failed attempt has no retry after it, so no warning is written and the returned error is
  // the only report.
  EXPECT_EQ(sink->Text(), "");
}

}  // namespace
}  // namespace quorvex::common::readiness
