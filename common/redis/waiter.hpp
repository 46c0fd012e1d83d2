// A one-time event that one coroutine awaits, bounded by its context's deadline and cancellation.
//
// Internal to the Redis client. `Fire` and `Wait` run on the waiter's executor; code on another
// thread posts its `Fire` there. The first `Fire` decides the outcome; later ones are ignored,
// which is how a reply that arrives after its caller gave up is told apart and dropped.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"

namespace quorvex::common::redis::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  explicit Waiter(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  virtual ~Waiter() = default;

  const asio::any_io_executor& executor() const { return ex_; }
  bool Fired() const { return fired_; }
  const Error& Outcome() const { return result_; }

  void Fire(Error result = {}) {
    if (fired_) return;
    fired_ = true;
    result_ = std::move(result);
    if (handler_) asio::post(ex_, [h = std::move(handler_)]() mutable { std::move(h)(); });
  }

  // Waits for `Fire`; gives up with the context's error, or with `limit_error` at `limit`.
  asio::awaitable<Error> Wait(const Context& ctx, std::optional<Clock::time_point> limit = {},
                              Error limit_error = {}) {
    if (!fired_) {
      if (auto err = ctx.Err()) Fire(err);
    }
    if (fired_) co_return result_;

    std::optional<Clock::time_point> at = limit;
    Error at_error = limit_error;
    if (auto d = ctx.Deadline(); d && (!at || *d <= *at)) {
      at = *d;
      at_error = ErrDeadlineExceeded;
    }
    std::weak_ptr<Waiter> weak = weak_from_this();
    std::optional<asio::steady_timer> timer;
    if (at) {
      timer.emplace(ex_, *at);
      timer->async_wait([weak, at_error](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->Fire(at_error);
      });
    }
    auto ex = ex_;
    auto reg = ctx.OnCancel([weak, ex] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->Fire(ErrCanceled);
      });
    });
    if (!fired_) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [this](auto handler) {
            // Not move-assigned: Asio 1.81's any_completion_handler::operator=(&&) copies its
            // argument as an lvalue and so wraps it in itself without end.
            asio::any_completion_handler<void()> h(std::move(handler));
            handler_.swap(h);
          },
          asio::use_awaitable);
    }
    reg.Reset();
    if (timer) timer->cancel();
    co_return result_;
  }

 private:
  asio::any_io_executor ex_;
  bool fired_ = false;
  Error result_;
  asio::any_completion_handler<void()> handler_;
};

}  // namespace quorvex::common::redis::detail
