// The idle keep-alive connections of one HTTP client on one I/O context, per origin. A parked
// connection is checked when it is taken (a server that closed it left it readable) and by a
// sweep every `SweepInterval` while any is parked, which closes those the server closed and those
// unused past the idle timeout. Parking and taking touch no timer and no socket watch: a
// connection goes in and out of the pool once per upstream exchange.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/http/client_connection.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::http::detail {

class PoolShard : public std::enable_shared_from_this<PoolShard> {
 public:
  PoolShard(asio::any_io_executor ex, std::size_t max_idle, Nanos idle_timeout);

  const asio::any_io_executor& executor() const { return ex_; }

  // The most recently parked live connection to `origin`, or null.
  std::shared_ptr<Conn> Take(const std::string& origin);
  // Parks `c`, or closes it when the pool is full or closed.
  void Put(std::shared_ptr<Conn> c);
  // Closes every parked connection; later ones are closed instead of parked.
  void CloseAll();

 private:
  // How often the parked connections are checked: half the idle timeout, within 10 ms and 1 s.
  Nanos SweepInterval() const;
  void ArmSweep();  // under mu_
  void Sweep();
  // Whether a parked connection may serve again.
  bool Usable(Conn& c, std::chrono::steady_clock::time_point now) const;

  asio::any_io_executor ex_;
  const std::size_t max_idle_;
  const Nanos idle_timeout_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Conn>>> idle_;
  asio::steady_timer sweep_;  // under mu_
  bool sweeping_ = false;
  bool closed_ = false;
};

}  // namespace quorvex::common::http::detail
