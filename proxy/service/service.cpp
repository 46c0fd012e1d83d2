/*
 * Wires the service's parts over one cache and one set of background tasks, brings the cached
 * registry up to date at start and winds the parts down at shutdown. `NewProxyService` works in a
 * fixed order: ask Consul, merge the answer with the cache, write the merged list, then refresh
 * the items, and only then construct the service. Failures on that path are logged and the next
 * step still runs.
 */
#include "proxy/service/service.hpp"

#include <algorithm>

#include "common/json/json.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;

// Members are initialised in declaration order, which this list follows: `tasks_` must exist
// before the parts that share it. `cache` and `logger` are moved only into `cleanup_`, the last to
// take them; an earlier move would hand later parts an empty pointer. `itemManager_` and
// `discovery_` are read as members because their parameters have already been moved from.
ProxyService::ProxyService(std::shared_ptr<CacheManager> cache,
                           std::shared_ptr<ItemManager> itemManager, common::logger::Logger logger,
                           std::shared_ptr<common::vault::Client> vaultClient,
                           std::shared_ptr<Discovery> discovery, EventOptions options)
    : itemManager_(std::move(itemManager)),
      discovery_(std::move(discovery)),
      tasks_(std::make_shared<common::runtime::BackgroundTasks>()),
      users_(std::make_shared<UserView>(cache, logger, vaultClient)),
      secrets_(std::make_shared<UserSecretStore>(cache, itemManager_, logger,
                                                 std::move(vaultClient), tasks_)),
      lifecycle_(std::make_shared<LifecycleHandler>(cache, itemManager_, logger, tasks_, options)),
      cleanup_(std::make_shared<CacheCleanup>(std::move(cache), itemManager_, discovery_,
                                              std::move(logger), tasks_,
                                              options.DefaultCleanupInterval)) {}

asio::awaitable<void> ProxyService::StopBackgroundTasks() {
  // Handlers first, so that no stop event arrives after the grace tasks can no longer start.
  co_await lifecycle_->Unsubscribe();
  co_await tasks_->Stop();
  // A subscription that `StartEventHandling` completed meanwhile.
  co_await lifecycle_->Unsubscribe();
}

asio::awaitable<std::shared_ptr<ProxyService>> NewProxyService(
    const Context& ctx, common::logger::Logger logger,
    std::shared_ptr<common::vault::Client> vaultClient,
    std::shared_ptr<common::consul::Client> consulClient, std::shared_ptr<CacheManager> cache,
    EventOptions options) {
  auto discovery = std::make_shared<Discovery>(std::move(consulClient), cache, logger);

  std::vector<model::ServerStartedEvent> servers;
  if (auto found = co_await discovery->Servers(ctx); found) {
    servers = std::move(*found);
  } else {
    logger.Error("failed to discover servers from Consul", {logf::Err(found.error())});
  }

  // Consul's servers replace every cached platform server; event-learned ones follow them.
  auto cachedServers = co_await cache->ServerList(ctx);
  // If Consul reports a and b while the cache holds a from Consul and c from an event, a is
  // removed from the cache, c is appended, and the list written below is a, b, c.
  for (auto& cached : cachedServers) {
    if (cached.IsQuorvexInstance) {
      if (auto err = co_await cache->RemoveServer(ctx, cached.Name)) {
        logger.Error("error while deleting cached server on service init", {logf::Err(err)});
      }
    } else {
      servers.push_back(std::move(cached));
    }
  }
  if (auto err = co_await cache->CacheServerList(ctx, servers)) {
    logger.Error("failed to update server cache during reconciliation", {logf::Err(err)});
  }

  auto items = std::make_shared<ItemManager>(cache, logger);
  // With no servers the refreshes are skipped. Otherwise each of the four stands alone, so a
  // failed tool discovery doesn't keep prompts or resources from being tried.
  if (!servers.empty()) {
    if (auto err = co_await items->RefreshTools(ctx)) {
      logger.Warn("Initial tool discovery failed", {logf::Err(err)});
    }
    if (auto err = co_await items->RefreshPrompts(ctx)) {
      logger.Warn("Initial prompt discovery failed", {logf::Err(err)});
    }
    if (auto err = co_await items->RefreshResources(ctx)) {
      logger.Warn("Initial resource discovery failed", {logf::Err(err)});
    }
    if (auto err = co_await items->RefreshResourceTemplates(ctx)) {
      logger.Warn("Initial resource template discovery failed", {logf::Err(err)});
    }
  }

  co_return std::make_shared<ProxyService>(std::move(cache), std::move(items), std::move(logger),
                                           std::move(vaultClient), std::move(discovery), options);
}

}  // namespace quorvex::proxy::service
