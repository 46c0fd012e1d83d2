/*
 * Tokens are counted lazily: no timer runs, and each public call takes the lock, credits the time
 * since the last one, then looks at the balance.
 */
#include "common/middleware/token_bucket.hpp"

#include <algorithm>

namespace quorvex::common::middleware {

TokenBucket::TokenBucket(double rate, int capacity, Clock::time_point now)
    : rate_(rate), capacity_(capacity), tokens_(capacity), last_(now) {}

void TokenBucket::Refill(Clock::time_point now) {
  // A caller whose time is older than the last refill adds nothing and leaves `last_` alone.
  if (now <= last_) return;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
  last_ = now;
}

bool TokenBucket::Allow(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Refill(now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

TokenBucket::Clock::duration TokenBucket::Delay(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Refill(now);
  if (tokens_ >= 1) return Clock::duration::zero();
  // Avoids dividing by zero; such a bucket never refills.
  if (rate_ <= 0) return Clock::duration::max();
  // With 0.25 tokens at 0.5 per second: 0.75 / 0.5 = 1.5 seconds.
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>((1 - tokens_) / rate_));
}

bool TokenBucket::Full(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Refill(now);
  return tokens_ >= capacity_;
}

}  // namespace quorvex::common::middleware
