/*
 * Keeps idle connections in one list per origin, newest at the back, under a single mutex. Put
 * stamps and parks a connection and makes sure a sweep is pending, Take hands out from the back,
 * and Sweep drops what is no longer usable and arms itself again while something stays parked.
 * CloseAll is final, as closed_ is not set back.
 */
#include "common/http/client_pool.hpp"

#include <algorithm>

namespace quorvex::common::http::detail {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;

PoolShard::PoolShard(asio::any_io_executor ex, std::size_t max_idle, Nanos idle_timeout)
    : ex_(std::move(ex)), max_idle_(max_idle), idle_timeout_(idle_timeout), sweep_(ex_) {}

bool PoolShard::Usable(Conn& c, Clock::time_point now) const {
  // The age check comes first and spares expired connections the poll. It is strict, so an idle
  // timeout of zero makes nothing reusable.
  return now - c.idle_since < idle_timeout_ && c.LooksAlive();
}

std::shared_ptr<Conn> PoolShard::Take(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(origin);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  const auto now = Clock::now();
  while (!list.empty()) {
    auto c = std::move(list.back());
    list.pop_back();
    if (Usable(*c, now)) return c;
    c->Close();
  }
  return nullptr;
}

void PoolShard::Put(std::shared_ptr<Conn> c) {
  std::lock_guard lock(mu_);
  auto& list = idle_[c->origin];
  if (closed_ || list.size() >= max_idle_) {
    c->Close();
    return;
  }
  c->idle_since = Clock::now();
  list.push_back(std::move(c));
  ArmSweep();
}

void PoolShard::CloseAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  sweep_.cancel();
  for (auto& [origin, list] : idle_) {
    for (auto& c : list) c->Close();
  }
  idle_.clear();
}

Nanos PoolShard::SweepInterval() const {
  // A timeout of 90 s gives 45 s, cut to 1 s; 1 s gives 500 ms; 10 ms gives 5 ms, raised to 10 ms.
  return std::clamp<Nanos>(idle_timeout_ / 2, std::chrono::milliseconds(10),
                           std::chrono::seconds(1));
}

void PoolShard::ArmSweep() {
  // One wait at a time: setting the expiry again would cancel the pending one.
  if (sweeping_ || closed_) return;
  sweeping_ = true;
  sweep_.expires_after(std::chrono::duration_cast<Clock::duration>(SweepInterval()));
  // The weak pointer lets the shard be destroyed while a wait is pending.
  sweep_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Sweep();
  });
}

void PoolShard::Sweep() {
  std::lock_guard lock(mu_);
  // Must come before ArmSweep below, which would otherwise return without arming.
  sweeping_ = false;
  const auto now = Clock::now();
  bool parked = false;
  for (auto it = idle_.begin(); it != idle_.end();) {
    std::erase_if(it->second, [&](const std::shared_ptr<Conn>& c) {
      if (Usable(*c, now)) return false;
      c->Close();
      return true;
    });
    if (it->second.empty()) {
      it = idle_.erase(it);
    } else {
      parked = true;
      ++it;
    }
  }
  if (parked) ArmSweep();
}

}  // namespace quorvex::common::http::detail
