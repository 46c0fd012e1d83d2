/*
 * Keeps one shared observer behind a mutex, with an atomic flag in front so that a lookup with
 * none installed never takes the lock.
 */
#include "common/http/exchange_observer.hpp"

#include <atomic>
#include <mutex>

namespace quorvex::common::http {
namespace {

struct Installed {
  std::atomic<bool> any{false};
  std::mutex mu;
  std::shared_ptr<ExchangeObserver> observer;
};

Installed& State() {
  static Installed* s = new Installed;  // never destroyed: clients may run during exit
  return *s;
}

}  // namespace

void SetExchangeObserver(std::shared_ptr<ExchangeObserver> observer) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.any.store(observer != nullptr, std::memory_order_release);
  s.observer = std::move(observer);
}

std::shared_ptr<ExchangeObserver> CurrentExchangeObserver() {
  auto& s = State();
  if (!s.any.load(std::memory_order_acquire)) return nullptr;
  // The flag may be stale by now, so null can still come back; the copied pointer keeps a replaced
  // observer alive for its caller.
  std::lock_guard lk(s.mu);
  return s.observer;
}

}  // namespace quorvex::common::http
