/*
 * Counts running tasks under a mutex and opens a latch once a stop was requested and the count is
 * zero, which lets the stopping coroutine continue.
 */
#include "common/runtime/background_tasks.hpp"

namespace quorvex::common::runtime {

BackgroundTasks::BackgroundTasks() {
  std::tie(ctx_, cancel_) = Context::Background().WithCancel();
}

bool BackgroundTasks::Add() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ++running_;
  return true;
}

void BackgroundTasks::Done() {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    // Zero before a stop is no end: more tasks may come, and the latch fires once.
    idle = --running_ == 0 && stopped_;
  }
  if (idle) idle_.Fire();
}

boost::asio::awaitable<void> BackgroundTasks::Stop() {
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    idle = running_ == 0;
  }
  cancel_();
  if (idle) idle_.Fire();
  co_await idle_.Wait();
}

}  // namespace quorvex::common::runtime
