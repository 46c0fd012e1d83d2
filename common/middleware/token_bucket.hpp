// A token bucket: `rate` tokens per second up to `capacity`, starting full. Safe for concurrent
// use (it has its own lock, held only for a little arithmetic).
#pragma once

#include <chrono>
#include <mutex>

namespace quorvex::common::middleware {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double rate, int capacity, Clock::time_point now);

  // Takes one token when one is available.
  bool Allow(Clock::time_point now);
  // How long until one token is available (zero when one is); takes nothing. This is what
  // reserving a token and cancelling the reservation at once would report.
  Clock::duration Delay(Clock::time_point now);
  // True when the bucket has refilled completely: it is then no different from a new one.
  bool Full(Clock::time_point now);

 private:
  void Refill(Clock::time_point now);

  std::mutex mu_;
  const double rate_;
  const double capacity_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace quorvex::common::middleware
