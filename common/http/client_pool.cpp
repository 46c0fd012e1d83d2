#include "common/http/client_pool.hpp"

#include <algorithm>

namespace quorvex::common::http::detail {

using tcp = asio::ip::tcp;
using boost::system::error_code;

std::shared_ptr<Conn> PoolShard::Take(const std::string& origin) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(origin);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    auto c = std::move(list.back());
    list.pop_back();
    Unwatch(*c);
    if (c->LooksAlive()) return c;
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
  auto gen = ++c->idle_gen;
  std::weak_ptr<PoolShard> weak = weak_from_this();
  // Readable while idle means closed by the server: drop it at once.
  c->Tcp().socket().async_wait(tcp::socket::wait_read, [weak, c, gen](const error_code&) {
    if (auto self = weak.lock()) self->Evict(c, gen);
  });
  c->idle_timer.expires_after(idle_timeout_);
  c->idle_timer.async_wait([weak, c, gen](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->Evict(c, gen);
  });
  list.push_back(std::move(c));
}

void PoolShard::CloseAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& [origin, list] : idle_) {
    for (auto& c : list) {
      Unwatch(*c);
      c->Close();
    }
  }
  idle_.clear();
}

void PoolShard::Evict(const std::shared_ptr<Conn>& c, std::uint64_t gen) {
  std::lock_guard lock(mu_);
  if (c->idle_gen != gen) return;
  auto& list = idle_[c->origin];
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
  Unwatch(*c);
  c->Close();
}

void PoolShard::Unwatch(Conn& c) {
  ++c.idle_gen;
  error_code ec;
  c.Tcp().socket().cancel(ec);
  c.idle_timer.cancel();
}

}  // namespace quorvex::common::http::detail
