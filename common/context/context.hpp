// Request-scoped context: deadline, cancellation and typed values.
//
// A `Context` is an immutable, cheap-to-copy handle. Deriving a context (a deadline, a cancel
// function, a value) never changes the parent. Cancelling a parent cancels every context derived
// from it. Values are keyed by type: a key is a struct with a nested `type`, so two components can
// never collide and a value is never of an unexpected type.
//
// The context does not own timers: code that waits reads `Deadline()` and bounds its own wait,
// and registers `OnCancel` to be woken by an explicit cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "common/errors/error.hpp"

namespace quorvex::common {

// "context canceled"
extern const Error ErrCanceled;
// "context deadline exceeded"
extern const Error ErrDeadlineExceeded;

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

// Unregisters a cancellation callback when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: no deadline, never cancelled, no values.
  static Context Background();

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left until the deadline (zero or negative when passed); nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  // A child that is cancelled by the returned function or by the parent's cancellation.
  std::pair<Context, CancelFunc> WithCancel() const;
  // Same values, but no deadline and no cancellation: for work that must outlive the request.
  Context WithoutCancel() const;

  // ErrCanceled after cancellation, ErrDeadlineExceeded once the deadline passed, else success.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }

  // Runs `fn` once when this context is cancelled (at once, on this thread, if it already is).
  // The callback runs on the cancelling thread; it must be quick and must not block.
  // The deadline does not trigger it.
  CancelRegistration OnCancel(std::function<void()> fn) const;

  template <class Key>
  Context WithValue(typename Key::type value) const {
    return WithValueImpl(std::type_index(typeid(Key)),
                         std::make_shared<const typename Key::type>(std::move(value)));
  }

  // The value stored under Key by this context or an ancestor; null when absent.
  template <class Key>
  const typename Key::type* Value() const {
    return static_cast<const typename Key::type*>(FindValue(std::type_index(typeid(Key))));
  }

 private:
  Context WithValueImpl(std::type_index key, std::shared_ptr<const void> value) const;
  const void* FindValue(std::type_index key) const;

  std::shared_ptr<detail::CancelState> cancel_;
  std::shared_ptr<const detail::ValueNode> values_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace quorvex::common
