// Finds the primary of a Redis that Sentinel watches, and follows it from node to node.
//
// Internal to the Redis client. The primary's address comes from the first sentinel that names
// one whose node calls itself a primary (ROLE). The sentinels are asked again when no address is
// known, or after the client saw a sign of a failover (`MarkStale`: a lost connection, a
// READONLY reply). Such a refresh is shared by every caller waiting at the time, and refreshes
// are at least 100 ms apart, so a burst of failures costs the sentinels one question; when no
// sentinel answers, the primary known last is used still.
//
// A watch subscribed to "+switch-master" on one of the sentinels adopts the new primary the
// moment the sentinels announce it. This is what moves clients off a primary demoted by a forced
// failover: Redis turns the old node into a replica only seconds after the announcement, and it
// takes writes (that are then lost) until then.
//
// Each address gets the next generation number; the client compares it with that of its
// connections and retires those to an earlier primary.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/redis/connection.hpp"
#include "common/redis/redis_config.hpp"
#include "common/redis/sentinel_query.hpp"

namespace quorvex::common::redis::detail {

class PrimaryLocator : public std::enable_shared_from_this<PrimaryLocator> {
 public:
  // `node` holds what every connection to a data node shares: password, database, timeouts,
  // TLS. The sentinels get the same timeouts and TLS with their own password.
  PrimaryLocator(SentinelConfig cfg, std::shared_ptr<const ConnOptions> node);
  ~PrimaryLocator();
  PrimaryLocator(const PrimaryLocator&) = delete;
  PrimaryLocator& operator=(const PrimaryLocator&) = delete;

  // Settings of a connection to the current primary. Starts the watch on the caller's executor
  // the first time.
  boost::asio::awaitable<Result<std::shared_ptr<const ConnOptions>>> Current(const Context& ctx);
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // The next `Current` asks the sentinels again.
  void MarkStale();
  // Ends the watch and any refresh under way.
  void Stop();

 private:
  struct Flight;

  static boost::asio::awaitable<void> Refresh(std::shared_ptr<PrimaryLocator> self,
                                              std::shared_ptr<Flight> flight);
  void StartWatch(const boost::asio::any_io_executor& ex);
  void OnSwitch(std::string_view payload);
  // Makes `at` the primary (under `mu_`); a new address gets the next generation.
  void AdoptLocked(const Endpoint& at);

  const SentinelConfig cfg_;
  const std::shared_ptr<const ConnOptions> node_;
  Context stop_;
  CancelFunc fire_stop_;
  std::atomic<bool> watching_{false};
  std::atomic<std::uint64_t> generation_{0};

  std::mutex mu_;
  std::shared_ptr<const ConnOptions> current_;
  bool stale_ = true;
  std::shared_ptr<Flight> flight_;
  std::chrono::steady_clock::time_point last_refresh_{};
};

}  // namespace quorvex::common::redis::detail
