// An io_context driven by one thread of its own, for tests that call asynchronous components
// from outside any IoPool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "support/run_sync.hpp"

namespace quorvex::testing {

class TestIoThread {
 public:
  TestIoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~TestIoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  TestIoThread(const TestIoThread&) = delete;
  TestIoThread& operator=(const TestIoThread&) = delete;

  boost::asio::io_context& io() { return io_; }

  // Runs `aw` on the thread and waits for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> aw) {
    return RunOn(io_, std::move(aw));
  }

 private:
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

}  // namespace quorvex::testing
