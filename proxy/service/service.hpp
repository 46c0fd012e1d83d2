// The proxy's service facade: the registry cache, item discovery, Consul discovery and the Vault
// settings that the handlers and background tasks work through.
//
// `NewProxyService` also reconciles the cached registry with Consul once at start: servers that
// Consul manages are dropped from the cache with their items and templates and replaced by what
// Consul reports now, servers learned from lifecycle events stay, and the shared item lists are
// then discovered afresh.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/consul/client.hpp"
#include "common/context/context.hpp"
#include "common/logger/logger.hpp"
#include "common/vault/client.hpp"
#include "proxy/service/cache.hpp"
#include "proxy/service/consul.hpp"
#include "proxy/service/items.hpp"

namespace quorvex::proxy::service {

class ProxyService {
 public:
  // Every collaborator is shared; the cache, the Vault client and the Consul client inside
  // `discovery` belong to the application root.
  ProxyService(std::shared_ptr<CacheManager> cache, std::shared_ptr<ItemManager> itemManager,
               common::logger::Logger logger, std::shared_ptr<common::vault::Client> vaultClient,
               std::shared_ptr<Discovery> discovery);

  const std::shared_ptr<ItemManager>& Items() const { return itemManager_; }
  const std::shared_ptr<Discovery>& ConsulDiscovery() const { return discovery_; }

 private:
  std::shared_ptr<CacheManager> cache_;
  std::shared_ptr<ItemManager> itemManager_;
  common::logger::Logger logger_;
  // The process-wide client: only the source of the Vault settings, never logged in.
  std::shared_ptr<common::vault::Client> vaultClient_;
  std::shared_ptr<Discovery> discovery_;
};

// Builds the service and reconciles the registry with Consul (see above). Never fails: whatever
// goes wrong is logged and the service is still returned. Runs before anything else writes the
// registry, so it writes the server list plainly.
asio::awaitable<std::shared_ptr<ProxyService>> NewProxyService(
    const common::Context& ctx, common::logger::Logger logger,
    std::shared_ptr<common::vault::Client> vaultClient,
    std::shared_ptr<common::consul::Client> consulClient, std::shared_ptr<CacheManager> cache);

}  // namespace quorvex::proxy::service
