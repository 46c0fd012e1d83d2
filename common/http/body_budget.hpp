// The memory that request bodies may hold at once across every connection of one server. Each
// body is bounded on its own (`ServerOptions::MaxBodyBytes`), but thousands of connections each
// trickling a large body would still add up to gigabytes: a body that finds the budget spent is
// refused instead of read.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace quorvex::common::http::detail {

class BodyBudget {
 public:
  // `limit` bytes at most; zero: no limit.
  explicit BodyBudget(std::uint64_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes; false, taking nothing, when that would pass the limit.
  bool Take(std::uint64_t n) {
    auto used = used_.load(std::memory_order_relaxed);
    do {
      if (limit_ != 0 && (n > limit_ || used > limit_ - n)) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void Give(std::uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// What one request's body has taken of the budget, given back when the request is over.
class BodyCharge {
 public:
  BodyCharge() = default;
  explicit BodyCharge(BodyBudget* budget) : budget_(budget) {}
  BodyCharge(BodyCharge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), taken_(std::exchange(other.taken_, 0)) {}
  BodyCharge& operator=(BodyCharge&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = std::exchange(other.budget_, nullptr);
      taken_ = std::exchange(other.taken_, 0);
    }
    return *this;
  }
  ~BodyCharge() { Release(); }

  // Adds `n` bytes to the charge; false when the budget has no room for them.
  bool Grow(std::uint64_t n) {
    if (!budget_ || n == 0) return true;
    if (!budget_->Take(n)) return false;
    taken_ += n;
    return true;
  }
  void Release() {
    if (budget_ && taken_ > 0) budget_->Give(taken_);
    taken_ = 0;
  }

 private:
  BodyBudget* budget_ = nullptr;
  std::uint64_t taken_ = 0;
};

}  // namespace quorvex::common::http::detail
