/*
 * Runs a check again and again until it succeeds or a deadline passes, pausing longer after each
 * failure. Time is read and slept through one clock object, so a substitute clock controls both
 * the deadline and the pauses. The last failure is kept and goes into the final error.
 */
#include "common/readiness/retry.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/utils/backoff.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::readiness {
namespace {

class SteadyClock : public RetryClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> Sleep(std::chrono::nanoseconds d) override {
    // The timer runs on the awaiting coroutine's executor, so a pause suspends that coroutine
    // without blocking the thread.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<RetryClock> SteadyRetryClock() {
  return std::make_shared<SteadyClock>();
}

boost::asio::awaitable<Error> RetryWithBackoff(Context ctx, std::string name, HealthCheckFunc check,
                                               std::shared_ptr<RetryClock> clock,
                                               RetryLimits limits, logger::Logger log) {
  if (!clock) clock = SteadyRetryClock();
  const auto start = clock->Now();
  auto deadline = start + limits.Overall;
  // A caller's earlier deadline bounds the whole wait as well.
  if (auto rem = ctx.Remaining()) deadline = std::min(deadline, start + *rem);
  Error last;
  auto elapsed = [&] {
    return FormatDuration(std::chrono::duration_cast<Nanos>(clock->Now() - start));
  };
  std::int64_t attempts = 0;
  while (clock->Now() < deadline) {
    ++attempts;
    // An attempt never gets more time than the whole wait has left: with 4 seconds remaining its
    // limit is 4 seconds, not the default 10.
    auto attempt = ctx.WithTimeout(std::min<std::chrono::steady_clock::duration>(
        limits.Attempt,
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - clock->Now())));
    last = co_await check(attempt);
    if (!last) co_return Error();
    const auto delay = ExponentialBackoff(limits.InitialDelay, limits.Factor,
                                          static_cast<int>(attempts), limits.MaxDelay);
    auto left = deadline - clock->Now();
    // No further check would fit before the deadline, so the remaining time is slept out and the
    // wait fails. With default limits and checks that fail at once, the ninth check runs at 150
    // seconds, finds 30 left against a 30-second delay, and is the last.
    if (left <= delay) {
      if (left > left.zero()) co_await clock->Sleep(left);
      co_return Errorf("{} not available after {} (last error: {})", name, elapsed(), last);
    }
    log.Warn("Dependency not available, retrying",
             {logger::String("service", name), logger::Int("attempt", attempts), logger::Err(last),
              logger::Duration("retry_in", delay)});
    co_await clock->Sleep(delay);
  }
  // Reached without a `last` error only if the deadline had already passed on entry; with one, if
  // a pause overran the deadline.
  if (last) co_return Errorf("{} not available after {} (last error: {})", name, elapsed(), last);
  co_return Errorf("{} not available after {}", name, elapsed());
}

}  // namespace quorvex::common::readiness
