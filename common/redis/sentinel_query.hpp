// Asking Redis Sentinel which node is the primary.
//
// Internal to the Redis client. Each question goes out on a connection of its own, closed after
// the answer: sentinels are asked rarely (at start, and when the client suspects a failover), so
// nothing is kept open for them but the watch's subscription.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/redis/command.hpp"
#include "common/redis/connection.hpp"
#include "common/redis/redis_config.hpp"
#include "common/redis/reply.hpp"

namespace quorvex::common::redis::detail {

struct Endpoint {
  std::string host;
  std::string port;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// `base`'s timeouts and TLS for a connection to `address` ("host:port") with `password`, on
// database 0.
Result<std::shared_ptr<const ConnOptions>> OptionsFor(const ConnOptions& base,
                                                      const std::string& address,
                                                      const std::string& password);

// Sends `cmd` on a connection of its own and closes it; an error reply comes back as the error.
boost::asio::awaitable<Result<Reply>> CallOnce(std::shared_ptr<const ConnOptions> opts,
                                               const Context& ctx, const Command& cmd);

// Asks the sentinels in turn for the primary of `cfg.MasterName`; the first answer whose node
// calls itself a primary (ROLE) wins. `node` holds the data nodes' password, timeouts and TLS.
boost::asio::awaitable<Result<Endpoint>> AskSentinels(const ConnOptions& node,
                                                      const SentinelConfig& cfg,
                                                      const Context& ctx);

// The new primary of a "+switch-master" message ("<name> <old ip> <old port> <new ip> <new
// port>") when it is about `master`.
std::optional<Endpoint> ParseSwitchMaster(std::string_view payload, std::string_view master);

}  // namespace quorvex::common::redis::detail
