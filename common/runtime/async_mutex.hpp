// A mutex for coroutines: waiting suspends the coroutine instead of blocking its thread, so it
// may be held across co_await. Waiters are resumed one at a time, in arrival order, each on its
// own executor. Not cancellable: the holder's work must be bounded (a fetch with a deadline).
//
// Destroy it only when no coroutine waits on it, or before the io_contexts of the waiters.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "common/runtime/resumer.hpp"

namespace quorvex::common::runtime {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->Unlock();
    }

   private:
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes once the caller holds the mutex; the guard releases it.
  boost::asio::awaitable<Guard> Lock();

 private:
  bool TryLock();
  void Unlock();

  std::mutex mu_;
  bool locked_ = false;
  std::deque<Resumer> waiters_;
};

}  // namespace quorvex::common::runtime
