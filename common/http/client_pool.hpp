// The idle keep-alive connections of one HTTP client on one I/O context, per origin. A parked
// connection is watched: when the server closes it or it stays unused past the idle timeout, it
// leaves the pool at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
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
  PoolShard(asio::any_io_executor ex, std::size_t max_idle, Nanos idle_timeout)
      : ex_(std::move(ex)), max_idle_(max_idle), idle_timeout_(idle_timeout) {}

  const asio::any_io_executor& executor() const { return ex_; }

  // The most recently parked live connection to `origin`, or null.
  std::shared_ptr<Conn> Take(const std::string& origin);
  // Parks `c`, or closes it when the pool is full or closed.
  void Put(std::shared_ptr<Conn> c);
  // Closes every parked connection; later ones are closed instead of parked.
  void CloseAll();

 private:
  // Removes `c` when it still sits in the pool in the same turn (`gen`).
  void Evict(const std::shared_ptr<Conn>& c, std::uint64_t gen);
  static void Unwatch(Conn& c);

  asio::any_io_executor ex_;
  const std::size_t max_idle_;
  const Nanos idle_timeout_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Conn>>> idle_;
  bool closed_ = false;
};

}  // namespace quorvex::common::http::detail
