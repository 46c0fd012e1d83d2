#include "common/http/late_watch.hpp"

#include <algorithm>

namespace quorvex::common::http::detail {

LateWatch::LateWatch(asio::any_io_executor ex, Clock::duration after, Clock::duration period)
    : timer_(std::move(ex)), after_(after), period_(period) {}

void LateWatch::Add(std::weak_ptr<LateRequests> owner, std::uint64_t generation) {
  entries_.push_back({std::move(owner), generation, Clock::now() + after_});
  if (!armed_) Arm();
}

void LateWatch::Arm() {
  armed_ = true;
  // One sweep per period at most, however many requests come: the timer is not re-armed per
  // request, and an entry waits at most a period past its time.
  timer_.expires_at(std::max(entries_.front().at, Clock::now() + period_));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->armed_ = false;
    if (!ec) self->Sweep();
  });
}

void LateWatch::Sweep() {
  const auto now = Clock::now();
  while (!entries_.empty() && entries_.front().at <= now) {
    auto entry = std::move(entries_.front());
    entries_.pop_front();
    // The owner is kept alive for the call, which may close it.
    if (auto owner = entry.owner.lock()) owner->OnLate(entry.generation);
  }
  if (!entries_.empty()) Arm();
}

}  // namespace quorvex::common::http::detail
