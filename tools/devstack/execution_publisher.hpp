// Publishes the server lifecycle events of the execution service on their Redis streams: one
// XADD per event, whose single field "data" holds the envelope (execution_envelope.hpp) around
// {"server": <server record>} for a start and {"server": {"id", "name", "stopped_at"}} for a stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/redis/client.hpp"
#include "proxy/model/server.hpp"

namespace quorvex::devstack {

inline constexpr std::string_view kServerStartedStream = "execution.server.started";
inline constexpr std::string_view kServerStoppedStream = "execution.server.stopped";

class LifecyclePublisher {
 public:
  // `max_len` caps each stream (approximately); zero keeps every entry. The client must outlive
  // the publisher.
  LifecyclePublisher(common::redis::Cmdable& redis, std::int64_t max_len)
      : redis_(redis), max_len_(max_len) {}

  // Each returns the stream entry's ID.
  boost::asio::awaitable<common::Result<std::string>> PublishStarted(
      const common::Context& ctx, const proxy::model::ServerStartedEvent& server);
  boost::asio::awaitable<common::Result<std::string>> PublishStopped(
      const common::Context& ctx, const proxy::model::ServerStopEvent& server);

 private:
  boost::asio::awaitable<common::Result<std::string>> Publish(const common::Context& ctx,
                                                              std::string_view stream,
                                                              const boost::json::value& payload);

  common::redis::Cmdable& redis_;
  std::int64_t max_len_;
};

}  // namespace quorvex::devstack
