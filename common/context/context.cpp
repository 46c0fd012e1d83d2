/*
 * Implements cancellation, deadlines and typed values behind a copyable handle. Contexts copied
 * from one another share a CancelState, and WithCancel gives the child a new one that is linked to
 * the parent's through OnCancel. Deadlines are only compared with the clock when asked, so their
 * passing runs no callback. Values form a linked list whose tail is shared with the parent.
 */
#include "common/context/context.hpp"

#include <map>
#include <mutex>

namespace quorvex::common {

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  bool canceled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Keeps this state registered with its parent for as long as it lives.
  CancelRegistration parent_link;

  // The callbacks are taken out under the lock and run after it is released, so they may use this
  // state again without deadlock. They run once, in order of registration. One already taken out
  // can still run after its registration is reset, so what it captures must stay valid.
  void Cancel() {
    std::map<std::uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      run.swap(callbacks);
    }
    for (auto& [id, fn] : run) fn();
  }

  bool IsCanceled() {
    std::lock_guard lock(mu);
    return canceled;
  }
};

struct ValueNode {
  std::type_index key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};

}  // namespace detail

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    // Drops the callback held so far before taking over the other one; the source is left without
    // a state, so its destructor does nothing.
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (!state_) return;
  {
    // The lock must end before state_.reset(), which may free the mutex along with the last
    // reference.
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  return Context();
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return *deadline_ - Clock::now();
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  // A child can only shorten the deadline: asking for 10s under a parent with 5s left keeps the
  // 5s.
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

std::pair<Context, CancelFunc> Context::WithCancel() const {
  auto state = std::make_shared<detail::CancelState>();
  if (cancel_) {
    // A strong pointer would form a cycle, since the child's parent_link already keeps the
    // parent's state alive. If the parent is cancelled already, OnCancel runs the callback at once
    // and the child starts out cancelled.
    std::weak_ptr<detail::CancelState> weak = state;
    state->parent_link = Context(*this).OnCancel([weak] {
      if (auto s = weak.lock()) s->Cancel();
    });
  }
  Context c = *this;
  c.cancel_ = state;
  return {c, [state] { state->Cancel(); }};
}

Context Context::WithoutCancel() const {
  Context c;
  c.values_ = values_;
  return c;
}

Error Context::Err() const {
  // Cancellation is tested first, so it wins when the deadline has passed as well.
  if (cancel_ && cancel_->IsCanceled()) return ErrCanceled;
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return Error();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  // Without a cancel state nothing can trigger the callback, so it is dropped.
  if (!cancel_) return {};
  std::unique_lock lock(cancel_->mu);
  // Tested under the same lock that guards the insertion, so a concurrent Cancel either sees the
  // new callback or is seen here. The lock is released before fn runs, because fn may come back to
  // this state.
  if (cancel_->canceled) {
    lock.unlock();
    fn();
    return {};
  }
  auto id = cancel_->next_id++;
  cancel_->callbacks.emplace(id, std::move(fn));
  return CancelRegistration(cancel_, id);
}

Context Context::WithValueImpl(std::type_index key, std::shared_ptr<const void> value) const {
  Context c = *this;
  c.values_ =
      std::make_shared<const detail::ValueNode>(detail::ValueNode{key, std::move(value), values_});
  return c;
}

const void* Context::FindValue(std::type_index key) const {
  // The newest node comes first, so a value set by a child hides the parent's value for the same
  // key. The returned pointer is valid while some context still holds that node.
  for (auto* n = values_.get(); n; n = n->next.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

}  // namespace quorvex::common
