// A one-time event that any number of coroutines, on any threads, can wait for.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <vector>

namespace quorvex::common::messaging {

class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Wakes every waiter, each on its own executor; later calls do nothing.
  void Fire();
  bool Fired() const;
  // Completes once `Fire` has been called (at once when it already was).
  boost::asio::awaitable<void> Wait();

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> resume;
  };

  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<Waiter> waiters_;
};

}  // namespace quorvex::common::messaging
