#include "common/runtime/async_mutex.hpp"

#include <optional>

namespace quorvex::common::runtime {

bool AsyncMutex::TryLock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  if (TryLock()) co_return Guard(this);
  co_await Suspend([this](Resumer r) {
    std::unique_lock lk(mu_);
    if (!locked_) {
      // Released between TryLock and now: take it.
      locked_ = true;
      lk.unlock();
      std::move(r).Resume();
      return;
    }
    waiters_.push_back(std::move(r));
  });
  co_return Guard(this);
}

void AsyncMutex::Unlock() {
  std::optional<Resumer> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the oldest waiter; `locked_` stays set.
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  std::move(*next).Resume();
}

}  // namespace quorvex::common::runtime
