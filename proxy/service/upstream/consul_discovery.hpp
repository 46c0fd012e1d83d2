// Consul discovery: the MCP servers the platform runs as registered Consul services, and the
// healthy instances of one server at call time.
//
// A server's instances are registered under a service tagged "quorvex-mcp-server" and carry the
// server's identity in their metadata ("server_name", "server_id", "groups",
// "requires_secrets"). Only instances whose every check is "passing" count. `Discovery` keeps no
// state: every call goes to Consul.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/consul/client.hpp"
#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "proxy/model/server.hpp"
#include "proxy/service/registry/cache.hpp"

namespace quorvex::proxy::service {

// The catalog tag of a service whose instances are MCP servers.
inline constexpr std::string_view kMCPServerTag = "quorvex-mcp-server";

class Discovery {
 public:
  Discovery(std::shared_ptr<common::consul::Client> consul, std::shared_ptr<CacheManager> cache,
            common::logger::Logger logger);

  // Every MCP server registered in Consul with at least one healthy instance, one record per
  // "server_name", each with `IsQuorvexInstance` set. Fails only when the catalog cannot be
  // listed; a service whose health cannot be read is skipped with a warning.
  asio::awaitable<common::Result<std::vector<model::ServerStartedEvent>>> Servers(
      const common::Context& ctx);
  // "http://address:port" of every healthy instance of service "mcp-<serverName>-server", in
  // Consul's order.
  asio::awaitable<common::Result<std::vector<std::string>>> HealthyInstances(
      const common::Context& ctx, std::string_view serverName);

  // One server record from the healthy instances of `serverName`; the metadata comes from the
  // first entry. nullopt without entries or without "server_id".
  std::optional<model::ServerStartedEvent> mergeServerEndpoints(
      const std::string& serverName, const std::vector<common::consul::ServiceEntry>& entries);
  // Whether every check of the instance is "passing" (an instance without checks is healthy).
  static bool isServiceHealthy(const common::consul::ServiceEntry& entry);

 private:
  // Healthy: true. Otherwise logs the first failing check at debug level.
  bool keepHealthy(const common::consul::ServiceEntry& entry);

  std::shared_ptr<common::consul::Client> consul_;
  std::shared_ptr<CacheManager> cache_;
  common::logger::Logger logger_;
};

// "http://<address>:<port>" of one instance: the service's own address, else its node's.
std::string InstanceURL(const common::consul::ServiceEntry& entry);

}  // namespace quorvex::proxy::service
