/*
 * Parks coroutines in a list until a flag is set, with one mutex guarding both.
 */
#include "common/runtime/latch.hpp"

namespace quorvex::common::runtime {

void Latch::Fire() {
  std::vector<Resumer> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) std::move(w).Resume();
}

bool Latch::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

boost::asio::awaitable<void> Latch::Wait() {
  if (Fired()) co_return;
  co_await Suspend([this](Resumer r) {
    std::unique_lock lock(mu_);
    // `Fire` may have run since the check above and already emptied the list; parking now would
    // wait forever.
    if (fired_) {
      lock.unlock();
      std::move(r).Resume();
      return;
    }
    waiters_.push_back(std::move(r));
  });
}

}  // namespace quorvex::common::runtime
