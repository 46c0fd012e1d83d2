#include "common/auth/async_mutex.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace quorvex::common::auth {

namespace asio = boost::asio;

bool AsyncMutex::TryLock() {
  std::lock_guard lk(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  if (TryLock()) co_return Guard(this);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lk(mu_);
        if (!locked_) {
          // Released between TryLock and now: take it, but resume through the executor since the
          // coroutine is mid-suspension.
          locked_ = true;
          lk.unlock();
          asio::post(std::move(handler));
          return;
        }
        auto ex = asio::get_associated_executor(handler);
        waiters_.push_back(Waiter{std::move(ex), std::move(handler)});
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::Unlock() {
  // Constructed, never assigned: Boost 1.81's move assignment of any_completion_handler wraps
  // the handler in itself instead of moving it.
  std::optional<Waiter> next;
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
  asio::post(next->executor, [resume = std::move(next->resume)]() mutable { std::move(resume)(); });
}

}  // namespace quorvex::common::auth
