// The detached tasks of one owner (the grace tasks of stop events, the cache cleanup loop): a
// context they all run on, and a count, so that the owner can cancel them and wait until the last
// one has ended before the I/O threads go.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>

#include "common/context/context.hpp"
#include "common/runtime/latch.hpp"

namespace quorvex::common::runtime {

class BackgroundTasks {
 public:
  BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Cancelled by `Stop`.
  const Context& Ctx() const { return ctx_; }

  // Counts a task that is about to start; false once `Stop` was called, and the task must then
  // not start.
  bool Add();
  // Uncounts a task that has ended.
  void Done();
  // Cancels the tasks' context, refuses new tasks and waits until every counted task is done.
  boost::asio::awaitable<void> Stop();

  // Calls `Done` when it goes, however the task's coroutine ends.
  class Scope {
   public:
    explicit Scope(BackgroundTasks& tasks) : tasks_(tasks) {}
    ~Scope() { tasks_.Done(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    BackgroundTasks& tasks_;
  };

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  int running_ = 0;
  bool stopped_ = false;
  Latch idle_;
};

}  // namespace quorvex::common::runtime
