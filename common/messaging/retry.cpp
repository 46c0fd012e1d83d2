/*
 * Calls an operation on the bus again after a failure, until it succeeds, its error is judged
 * final or the policy's retries are used up. The loop in `RunWithRetry` puts each failure to the
 * policy's predicate, with `DefaultShouldRetry` standing in when there is none, and sleeps on the
 * caller's context for the time `CalculateBackoff` gives before it calls again.
 */
#include "common/messaging/retry.hpp"

#include <algorithm>
#include <chrono>

#include "common/messaging/errors.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/utils/backoff.hpp"

namespace quorvex::common::messaging {

namespace asio = boost::asio;

bool DefaultShouldRetry(const common::Error& err) {
  // A bus error settles the question by its type alone, so a permanent one is final even if it
  // wraps, say, `ErrTimeout`; the list below is not consulted.
  if (const auto* bus = As<Error>(err)) return bus->Type != ErrorTypePermanent;
  for (const auto& retryable : {ErrConnectionFailed, ErrPublishFailed, ErrSubscribeFailed,
                                ErrAcknowledgeFailed, ErrTimeout, ErrConsumerGroupFailed}) {
    if (Is(err, retryable)) return true;
  }
  return false;
}

RetryPolicy DefaultRetryPolicy() {
  using namespace std::chrono_literals;
  return RetryPolicy{.MaxRetries = 3,
                     .InitialBackoff = 500ms,
                     .MaxBackoff = 30s,
                     .BackoffMultiplier = 2.0,
                     .ShouldRetry = DefaultShouldRetry};
}

Nanos CalculateBackoff(int attempt, const RetryPolicy& policy) {
  // The default policy gives 500 ms, 1 s and 2 s for attempts 0, 1 and 2. The cap comes before the
  // jitter, so a wait capped at 30 s can still reach 33 s.
  return Jitter(ExponentialBackoff(policy.InitialBackoff, policy.BackoffMultiplier, attempt,
                                   policy.MaxBackoff),
                0.1, 0.1);
}

asio::awaitable<common::Error> RunWithRetry(Context ctx, RetryOperation operation,
                                            RetryPolicy policy) {
  std::function<bool(const common::Error&)> shouldRetry =
      policy.ShouldRetry ? policy.ShouldRetry : DefaultShouldRetry;
  // A negative retry count still makes the one call.
  const int retries = std::max(0, policy.MaxRetries);
  common::Error last;
  for (int attempt = 0; attempt <= retries; ++attempt) {
    if (attempt > 0) {
      // `attempt - 1` makes the first retry wait the plain initial back-off. If the context ends
      // here, the operation's last error is not part of the result.
      if (auto err = co_await runtime::SleepFor(ctx, CalculateBackoff(attempt - 1, policy))) {
        co_return Errorf("operation cancelled during retry: {}", err);
      }
    }
    last = co_await operation(ctx);
    if (!last) co_return common::Error();
    // Tested on the last attempt too, so a final error is never reported as exhausted retries.
    if (!shouldRetry(last)) co_return last;
  }
  co_return Errorf("{}: {}", ErrRetryExhausted, last);
}

}  // namespace quorvex::common::messaging
