// The requests of one I/O thread that are still being served a while after they began. A
// connection starts watching its socket for the client leaving only then: the quick requests,
// nearly all of them, never pay for a watch (a descriptor re-arm and three handlers), and a
// client that leaves a long call is still noticed within `after` plus one sweep period.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

namespace quorvex::common::http::detail {

namespace asio = boost::asio;

// What a late request's owner is told, on the thread's executor, once the request has run
// `after`. `generation` names the request, so that the owner can tell whether it is still the
// one being served.
class LateRequests {
 public:
  virtual void OnLate(std::uint64_t generation) = 0;

 protected:
  ~LateRequests() = default;
};

class LateWatch : public std::enable_shared_from_this<LateWatch> {
 public:
  using Clock = std::chrono::steady_clock;

  // Every entry is due `after` past its adding; due entries are taken every `period`, while there
  // are any.
  LateWatch(asio::any_io_executor ex, Clock::duration after, Clock::duration period);

  // On the executor's thread only. An owner gone by then is not told.
  void Add(std::weak_ptr<LateRequests> owner, std::uint64_t generation);

 private:
  struct Entry {
    std::weak_ptr<LateRequests> owner;
    std::uint64_t generation;
    Clock::time_point at;
  };
  void Arm();
  void Sweep();

  asio::steady_timer timer_;
  const Clock::duration after_;
  const Clock::duration period_;
  std::deque<Entry> entries_;  // in the order they fall due
  bool armed_ = false;
};

}  // namespace quorvex::common::http::detail
