// An io_context driven by one thread of its own, for tests that call asynchronous components
// from outside any IoPool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>

namespace quorvex::testing {

// co_spawn hands results through default-constructed values, which `Result<T>` has not; an
// optional carries any result.
template <class T>
boost::asio::awaitable<std::optional<T>> Optionally(boost::asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

// Starts `aw` on `ex` and returns a future of its result.
template <class Executor, class T>
std::future<std::optional<T>> Launch(Executor&& ex, boost::asio::awaitable<T> aw) {
  return boost::asio::co_spawn(std::forward<Executor>(ex), Optionally(std::move(aw)),
                               boost::asio::use_future);
}

// Runs `aw` on `ex` and waits for its result (any result type, unlike RunSync).
template <class Executor, class T>
T RunOn(Executor&& ex, boost::asio::awaitable<T> aw) {
  return std::move(*Launch(std::forward<Executor>(ex), std::move(aw)).get());
}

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
