// Retrying bus operations with exponential back-off and jitter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::messaging {

struct RetryPolicy {
  int MaxRetries = 0;
  Nanos InitialBackoff{0};
  Nanos MaxBackoff{0};
  double BackoffMultiplier = 1.0;
  // Whether an error is worth another attempt; when empty, `DefaultShouldRetry` decides.
  std::function<bool(const common::Error&)> ShouldRetry;
};

// A bus `Error` anywhere in the chain decides by its type (anything but permanent is retried);
// otherwise only the connection, publish, subscribe, acknowledge, timeout and consumer-group
// failures are retried.
bool DefaultShouldRetry(const common::Error& err);

// Three retries, 500 ms doubling up to 30 s, `DefaultShouldRetry`.
RetryPolicy DefaultRetryPolicy();

// The wait before retry number `attempt` + 1: InitialBackoff × Multiplier^attempt, capped at
// MaxBackoff, then moved by a random ±10 %.
Nanos CalculateBackoff(int attempt, const RetryPolicy& policy);

using RetryOperation = std::function<boost::asio::awaitable<common::Error>(const Context&)>;

// Calls `operation` up to MaxRetries + 1 times, waiting `CalculateBackoff` between calls.
// An error that should not be retried is returned unchanged; after the last failed attempt the
// result wraps `ErrRetryExhausted` and the last error. A context that ends during a wait gives
// "operation cancelled during retry: <context error>".
boost::asio::awaitable<common::Error> RunWithRetry(Context ctx, RetryOperation operation,
                                                   RetryPolicy policy);

}  // namespace quorvex::common::messaging
