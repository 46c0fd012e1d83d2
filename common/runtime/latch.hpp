// A one-time event that any number of coroutines, on any threads, can wait for.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <vector>

#include "common/runtime/resumer.hpp"

namespace quorvex::common::runtime {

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
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<Resumer> waiters_;
};

}  // namespace quorvex::common::runtime
