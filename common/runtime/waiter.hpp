// A one-time event that one coroutine awaits, bounded by its context's deadline and cancellation.
//
// `Fire` and `Wait` run on the waiter's executor; code on another thread posts its `Fire` there.
// The first `Fire` decides the outcome; later ones are ignored, which is how a reply that
// arrives after its caller gave up is told apart and dropped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/runtime/resumer.hpp"

namespace quorvex::common::runtime {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Waiter(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  virtual ~Waiter() = default;

  const boost::asio::any_io_executor& executor() const { return ex_; }
  bool Fired() const { return fired_; }
  const Error& Outcome() const { return result_; }

  void Fire(Error result = {});

  // Waits for `Fire`; gives up with the context's error, or with `limit_error` at `limit`.
  boost::asio::awaitable<Error> Wait(const Context& ctx,
                                     std::optional<Clock::time_point> limit = {},
                                     Error limit_error = {});

 private:
  boost::asio::any_io_executor ex_;
  bool fired_ = false;
  Error result_;
  std::optional<Resumer> waiting_;
};

}  // namespace quorvex::common::runtime
