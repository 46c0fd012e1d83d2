/*
 * Limits how fast each client IP may send requests, with one token bucket per address. `limit`
 * lets skipped paths through, otherwise has `bucketFor` find or create the caller's bucket, and
 * either runs the rest of the chain or answers 429. The map of buckets is shared by all requests
 * under `mu_`, which is released before a bucket is used. A single reading of the clock serves the
 * lookup, the decision and the delay.
 */
#include "common/middleware/rate_limiter.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <mutex>

#include "common/middleware/log_sampling.hpp"

namespace quorvex::common::middleware {

namespace lg = logger;

RateLimiter::RateLimiter(const RateLimiterConfig& config, logger::Logger logger, Now now)
    : logger_(std::move(logger)), limited_(PerRequestWarnings(logger_)), now_(std::move(now)) {
  int perMinute = config.RequestsPerMinute > 0 ? config.RequestsPerMinute : 60;
  burst_ = config.BurstSize > 0 ? config.BurstSize : 15;
  // Tokens per second: 90 requests a minute give 1.5.
  limit_ = static_cast<double>(perMinute) / 60.0;
  // Any configured list replaces this default, so "/health" is then limited unless it is listed
  // too.
  if (config.SkipPaths.empty()) {
    skipMap_.insert("/health");
  } else {
    skipMap_.insert(config.SkipPaths.begin(), config.SkipPaths.end());
  }
  if (!now_) now_ = [] { return Clock::now(); };
}

std::size_t RateLimiter::Size() const {
  std::shared_lock lock(mu_);
  return limiters_.size();
}

std::shared_ptr<TokenBucket> RateLimiter::bucketFor(const std::string& ip, Clock::time_point now) {
  {
    // Known clients need only the shared lock, so their lookups do not block one another.
    std::shared_lock lock(mu_);
    auto it = limiters_.find(ip);
    if (it != limiters_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Looks again because another thread may have added the same address between the two locks;
  // without this, the caller could get a bucket that is not the one in the map.
  auto it = limiters_.find(ip);
  if (it != limiters_.end()) return it->second;
  if (limiters_.size() >= maxIPs_) {
    // Full buckets go first, and the whole map is emptied only if that frees no room. Requests
    // already holding a removed bucket keep it alive through their shared pointer.
    std::erase_if(limiters_, [now](const auto& entry) { return entry.second->Full(now); });
    if (limiters_.size() >= maxIPs_) {
      limiters_.clear();
      logger_.Warn("Rate limiter map cleared due to size limit",
                   {lg::Int("max_ips", static_cast<std::int64_t>(maxIPs_))});
    }
  }
  auto bucket = std::make_shared<TokenBucket>(limit_, burst_, now);
  limiters_.emplace(ip, bucket);
  return bucket;
}

http::HandlerFunc RateLimiter::Middleware() {
  // Keeps the limiter alive as long as the handler. The object must be owned by a `shared_ptr`, as
  // `NewRateLimiter` arranges, or `shared_from_this` throws.
  return [self = shared_from_this()](http::RequestContext& c) { return self->limit(c); };
}

boost::asio::awaitable<void> RateLimiter::limit(http::RequestContext& c) {
  // Matches the exact path; such requests create no bucket and use no token.
  if (skipMap_.contains(c.Path())) {
    co_await c.Next();
    co_return;
  }
  auto ip = c.ClientIP();
  auto now = now_();
  auto bucket = bucketFor(ip, now);
  if (bucket->Allow(now)) {
    co_await c.Next();
    co_return;
  }
  // Fractional seconds, rounded in the body to a whole number sent as a string: 2.6 becomes "3".
  auto delay = std::chrono::duration<double>(bucket->Delay(now)).count();
  limited_.Warn("Rate limit exceeded",
                {lg::String("client_ip", ip), lg::BoundedString("path", c.Path())});
  // A generic map: members in key order.
  c.AbortWithStatusJSON(429, boost::json::object{{"error", "rate limit exceeded"},
                                                 {"retry_after", fmt::format("{:.0f}", delay)},
                                                 {"success", false}});
}

std::shared_ptr<RateLimiter> NewRateLimiter(const RateLimiterConfig& config, logger::Logger logger,
                                            RateLimiter::Now now) {
  return std::make_shared<RateLimiter>(config, std::move(logger), std::move(now));
}

}  // namespace quorvex::common::middleware
