// The rate limiter: a token bucket per client address, shared by every request of the process.
//
// Buckets refill at requests-per-minute / 60 tokens per second up to the burst size and start
// full. A request that finds its bucket empty is answered 429
// {"error": "rate limit exceeded", "retry_after": "<seconds>", "success": false}, where
// retry_after is the time until the next token, rounded to whole seconds; asking takes no token.
// Paths in the skip set (exact match) are never limited. The warning "Rate limit exceeded" is
// sampled (`PerRequestWarnings`).
//
// Memory is bounded at 1000 buckets. When a new address arrives at that size, the buckets that
// have refilled completely are dropped first (a full bucket is no different from a new one, so
// this changes no client's limit); only when that frees nothing is the whole table cleared,
// with the warning "Rate limiter map cleared due to size limit", and every client starts afresh.
//
// The table is guarded by a reader-writer lock: finding a known address takes the reader lock,
// adding one or clearing takes the writer lock. No lock is held across a suspension point.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"
#include "common/middleware/settings.hpp"
#include "common/middleware/token_bucket.hpp"

namespace quorvex::common::middleware {

class RateLimiter : public std::enable_shared_from_this<RateLimiter> {
 public:
  using Clock = TokenBucket::Clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kMaxIPs = 1000;

  RateLimiter(const RateLimiterConfig& config, logger::Logger logger, Now now);

  // The filter; it keeps the limiter alive.
  http::HandlerFunc Middleware();

  // Number of client addresses with a bucket.
  std::size_t Size() const;

 private:
  boost::asio::awaitable<void> limit(http::RequestContext& c);
  std::shared_ptr<TokenBucket> bucketFor(const std::string& ip, Clock::time_point now);

  std::unordered_map<std::string, std::shared_ptr<TokenBucket>> limiters_;
  mutable std::shared_mutex mu_;
  double limit_;  // tokens per second
  int burst_;
  logger::Logger logger_;
  logger::Logger limited_;  // "Rate limit exceeded", sampled: a flood must not flood the log
  std::set<std::string, std::less<>> skipMap_;
  std::size_t maxIPs_ = kMaxIPs;
  Now now_;
};

// Requests per minute 0 → 60, burst 0 → 15 (zero or less takes the default), no skip paths →
// "/health". `now` is the clock (steady clock when empty); tests pass their own.
std::shared_ptr<RateLimiter> NewRateLimiter(const RateLimiterConfig& config, logger::Logger logger,
                                            RateLimiter::Now now = {});

}  // namespace quorvex::common::middleware
