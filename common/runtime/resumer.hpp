// A suspended coroutine and the way to wake it, for the wait primitives of this folder.
//
// Boost 1.81's move assignment of `any_completion_handler` copies its argument as an lvalue and
// so wraps the handler in itself without end; a `Resumer` is only ever move-constructed, which
// the containers of waiters and `std::optional::emplace` respect.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace quorvex::common::runtime {

class Resumer {
 public:
  template <class Handler>
  explicit Resumer(Handler&& handler)
      : executor_(boost::asio::get_associated_executor(handler)),
        resume_(std::forward<Handler>(handler)) {}
  Resumer(Resumer&&) = default;
  Resumer& operator=(Resumer&&) = delete;

  // Resumes the coroutine on its own executor, never inline: the caller may hold a lock or be
  // inside `Suspend` itself.
  void Resume() && {
    boost::asio::post(executor_, [resume = std::move(resume_)]() mutable { std::move(resume)(); });
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::any_completion_handler<void()> resume_;
};

// Suspends the calling coroutine and hands its `Resumer` to `park`, which keeps it or, when the
// awaited event already happened, resumes it at once.
template <class Park>
boost::asio::awaitable<void> Suspend(Park park) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&park](auto handler) { park(Resumer(std::move(handler))); }, boost::asio::use_awaitable);
}

}  // namespace quorvex::common::runtime
