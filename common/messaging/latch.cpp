#include "common/messaging/latch.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvex::common::messaging {

namespace asio = boost::asio;

void Latch::Fire() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) {
    asio::post(w.executor, [resume = std::move(w.resume)]() mutable { std::move(resume)(); });
  }
}

bool Latch::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

asio::awaitable<void> Latch::Wait() {
  if (Fired()) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        std::unique_lock lock(mu_);
        if (fired_) {
          // Fired since the check above; the coroutine is mid-suspension, so resume it through
          // its executor.
          lock.unlock();
          asio::post(std::move(handler));
          return;
        }
        auto ex = asio::get_associated_executor(handler);
        // Constructed, never assigned: Boost 1.81's move assignment of any_completion_handler
        // wraps the handler in itself.
        waiters_.push_back(
            Waiter{std::move(ex), asio::any_completion_handler<void()>(std::move(handler))});
      },
      asio::use_awaitable);
}

}  // namespace quorvex::common::messaging
