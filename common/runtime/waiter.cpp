/*
 * Suspends one coroutine until an outside call, a timer or the context's cancellation fires first.
 * No lock guards the state, so the callbacks all enter `Fire` on the executor.
 */
#include "common/runtime/waiter.hpp"

#include <boost/asio/steady_timer.hpp>

namespace quorvex::common::runtime {

namespace asio = boost::asio;

void Waiter::Fire(Error result) {
  if (fired_) return;
  fired_ = true;
  result_ = std::move(result);
  if (waiting_) {
    auto r = std::move(*waiting_);
    waiting_.reset();
    std::move(r).Resume();
  }
}

asio::awaitable<Error> Waiter::Wait(const Context& ctx, std::optional<Clock::time_point> limit,
                                    Error limit_error) {
  if (!fired_) {
    if (auto err = ctx.Err()) Fire(err);
  }
  if (fired_) co_return result_;

  std::optional<Clock::time_point> at = limit;
  Error at_error = limit_error;
  // The earlier time wins, and a tie goes to the context: with both at 5 s the result is
  // `ErrDeadlineExceeded`, not `limit_error`.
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
  // The callback may run on a cancelling thread, hence the post; the weak pointer keeps a late one
  // from touching a destroyed waiter.
  auto reg = ctx.OnCancel([weak, ex] {
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) self->Fire(ErrCanceled);
    });
  });
  if (!fired_) co_await Suspend([this](Resumer r) { waiting_.emplace(std::move(r)); });
  reg.Reset();
  if (timer) timer->cancel();
  co_return result_;
}

}  // namespace quorvex::common::runtime
