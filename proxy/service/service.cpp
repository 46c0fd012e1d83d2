#include "proxy/service/service.hpp"

#include <algorithm>

#include "common/json/json.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;

ProxyService::ProxyService(std::shared_ptr<CacheManager> cache,
                           std::shared_ptr<ItemManager> itemManager, common::logger::Logger logger,
                           std::shared_ptr<common::vault::Client> vaultClient,
                           std::shared_ptr<Discovery> discovery, EventOptions options)
    : cache_(std::move(cache)),
      itemManager_(std::move(itemManager)),
      logger_(std::move(logger)),
      vaultClient_(std::move(vaultClient)),
      discovery_(std::move(discovery)),
      options_(options) {}

namespace {

// Whether two records say the same about a server; the heartbeat, which Consul's records carry
// as the time they were made, is left out.
bool SameRecord(model::ServerStartedEvent a, model::ServerStartedEvent b) {
  a.LastHeartbeat.reset();
  b.LastHeartbeat.reset();
  return common::json::Marshal(model::ToJson(a)) == common::json::Marshal(model::ToJson(b));
}

}  // namespace

asio::awaitable<void> ProxyService::ReconcileConsul(const Context& ctx) {
  if (!discovery_) co_return;
  auto found = co_await discovery_->Servers(ctx);
  if (!found) {
    if (!ctx.Err()) {
      logger_.Warn("Failed to discover servers from Consul", {logf::Err(found.error())});
    }
    co_return;
  }

  // Each of Consul's servers replaces the listed platform entry of its name, or is added; entries
  // learned from events are left alone, and so are platform entries Consul no longer reports
  // (the start-up reconciliation drops those). An entry a stop event marked unavailable is its
  // grace task's: Consul, which learns of the stop later, would otherwise bring it back.
  std::vector<model::ServerStartedEvent> changed;
  auto err =
      co_await cache_->UpdateServerList(ctx, [&](std::vector<model::ServerStartedEvent>& list) {
        changed.clear();
        for (const auto& server : *found) {
          auto cached =
              std::find_if(list.begin(), list.end(), [&](const model::ServerStartedEvent& s) {
                return s.IsQuorvexInstance && s.Name == server.Name;
              });
          if (cached == list.end()) {
            list.push_back(server);
          } else if (!cached->IsAvailable) {
            continue;
          } else if (!SameRecord(*cached, server)) {
            *cached = server;
          } else {
            continue;
          }
          changed.push_back(server);
        }
        return !changed.empty();
      });
  if (err) {
    logger_.Error("Failed to store servers from Consul", {logf::Err(err)});
    co_return;
  }
  if (changed.empty()) co_return;
  logger_.Info("Servers from Consul listed again",
               {logf::Int("servers", static_cast<std::int64_t>(changed.size()))});
  // Stopping ends the refreshes (the next start lists everything anyway), without warnings.
  for (const auto& server : changed) {
    auto e = co_await itemManager_->RefreshTools(ctx, server);
    if (ctx.Err()) co_return;
    if (e) logger_.Warn("Failed to refresh tools of a server from Consul", {logf::Err(e)});
    e = co_await itemManager_->RefreshPrompts(ctx, server);
    if (ctx.Err()) co_return;
    if (e) logger_.Warn("Failed to refresh prompts of a server from Consul", {logf::Err(e)});
    e = co_await itemManager_->RefreshResources(ctx, server);
    if (ctx.Err()) co_return;
    if (e) logger_.Warn("Failed to refresh resources of a server from Consul", {logf::Err(e)});
    e = co_await itemManager_->RefreshResourceTemplates(ctx, server);
    if (ctx.Err()) co_return;
    if (e) {
      logger_.Warn("Failed to refresh resource templates of a server from Consul", {logf::Err(e)});
    }
  }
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
