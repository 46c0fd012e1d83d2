// What the listener and the connections of one HTTP server share: the options, the handler, the
// I/O pool, the listener, and the set of open connections that the stop works through.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/http/body_budget.hpp"
#include "common/http/server.hpp"

namespace quorvex::common::http::detail {

using tcp = asio::ip::tcp;

class Connection;

struct ServerState {
  ServerState(runtime::IoPool& p, Handler& h, ServerOptions o, logger::Logger l)
      : pool(p),
        handler(h),
        options(std::move(o)),
        logger(std::move(l)),
        refusals(logger.WithSampling(1, 1000, std::chrono::seconds(1))),
        rejections(logger.WithCustomSampling({.Enabled = true,
                                              .Initial = 10,
                                              .Thereafter = 1000,
                                              .Tick = std::chrono::seconds(1),
                                              .MinLevel = "info",
                                              .LogSampledOut = false})),
        body_budget(options.MaxBodyBytesInFlight) {}

  runtime::IoPool& pool;
  Handler& handler;
  const ServerOptions options;
  const logger::Logger logger;
  // Refused connections come in floods: a line now and then says so.
  const logger::Logger refusals;
  // Refused requests ("Request rejected"), which any client can cause per request: per second
  // the first 10, then one in 1000.
  const logger::Logger rejections;
  BodyBudget body_budget;

  std::atomic<bool> stopping{false};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::any_io_executor> acceptor_executor;
  std::atomic<std::uint16_t> port{0};
  std::string address;  // set once by Listen

  std::mutex mu;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;

  std::size_t LiveConnections() {
    std::lock_guard lock(mu);
    return connections.size();
  }
  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Connection>> out;
    out.reserve(connections.size());
    for (auto& [ptr, conn] : connections) out.push_back(conn);
    return out;
  }
};

// "ip:port", or "[ip6]:port".
std::string FormatEndpoint(const tcp::endpoint& ep);

}  // namespace quorvex::common::http::detail
