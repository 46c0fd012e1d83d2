// The stale-server cleanup: servers learned from events whose heartbeat is older than the cutoff
// are probed; the first failure is marked ("proxy:health_failure:<name>", expiring on its own),
// and a server that kept failing for the grace period after it is removed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"
#include "common/utils/duration.hpp"
#include "common/utils/time.hpp"
#include "proxy/model/server.hpp"
#include "proxy/service/registry/cache.hpp"

namespace quorvex::common::http {
class Client;
}

namespace quorvex::proxy::service {

class StaleServerCleanup {
 public:
  // `cache` is the registry cache whose servers are probed and removed; it owns this unit and
  // outlives it. `options` gives the clock and the probe limit.
  StaleServerCleanup(CacheManager& cache, std::shared_ptr<common::redis::Client> redis,
                     common::logger::Logger logger, CacheOptions options);

  // One pass; see `CacheManager::CleanupStaleServers`.
  asio::awaitable<common::Error> Run(const common::Context& ctx, common::Nanos cutoff);
  // Forgets the server's failed probes.
  asio::awaitable<common::Error> ClearHealthFailure(const common::Context& ctx,
                                                    std::string_view serverName);

 private:
  // The removal of `probed`: true when removed, false when its listed entry is no longer the one
  // probed (it stays, whole).
  asio::awaitable<common::Result<bool>> removeStaleServer(const common::Context& ctx,
                                                          const model::ServerStartedEvent& probed);
  // The recorded time of the server's first failed probe; nullopt when none (or unreadable).
  asio::awaitable<std::optional<common::SystemTime>> healthFailureTimestamp(
      const common::Context& ctx, std::string_view serverName);
  // GET <endpoint without one trailing "/mcp">/health: alive on a status of 200 to 499.
  asio::awaitable<bool> probeEndpoint(const common::Context& ctx, common::http::Client& client,
                                      const std::string& endpoint);
  common::SystemTime now() const;

  CacheManager& cache_;
  std::shared_ptr<common::redis::Client> redis_;
  common::logger::Logger logger_;
  CacheOptions options_;
};

}  // namespace quorvex::proxy::service
