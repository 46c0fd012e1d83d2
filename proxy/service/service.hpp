// The proxy's service facade: the registry cache, item discovery, Consul discovery, the caller's
// view and secrets, and the lifecycle events that the handlers and background tasks work through.
//
// `NewProxyService` also reconciles the cached registry with Consul once at start: servers that
// Consul manages are dropped from the cache with their items and templates and replaced by what
// Consul reports now, servers learned from lifecycle events stay, and the shared item lists are
// then discovered afresh. After that the lifecycle events (lifecycle/lifecycle_handler.hpp) and
// the periodic cleanup (lifecycle/cache_cleanup.hpp) keep the registry in step.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/consul/client.hpp"
#include "common/context/context.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/bus.hpp"
#include "common/runtime/background_tasks.hpp"
#include "common/utils/duration.hpp"
#include "common/vault/client.hpp"
#include "common/vault/secret_template.hpp"
#include "proxy/config/config.hpp"
#include "proxy/model/items.hpp"
#include "proxy/model/server.hpp"
#include "proxy/model/user_profile.hpp"
#include "proxy/service/lifecycle/cache_cleanup.hpp"
#include "proxy/service/lifecycle/lifecycle_handler.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/upstream/consul_discovery.hpp"
#include "proxy/service/upstream/item_discovery.hpp"
#include "proxy/service/users/user_secret_store.hpp"
#include "proxy/service/users/user_view.hpp"

namespace quorvex::proxy::service {

// The service as the handlers and the application use it: one object over its parts, each of
// which is its own unit (the caller's view, the caller's secrets, the lifecycle events, the cache
// cleanup). The parts share one set of background tasks, stopped by `StopBackgroundTasks`.
class ProxyService {
 public:
  // Every collaborator is shared; the cache, the Vault client and the Consul client inside
  // `discovery` belong to the application root.
  ProxyService(std::shared_ptr<CacheManager> cache, std::shared_ptr<ItemManager> itemManager,
               common::logger::Logger logger, std::shared_ptr<common::vault::Client> vaultClient,
               std::shared_ptr<Discovery> discovery, EventOptions options = {});

  const std::shared_ptr<ItemManager>& Items() const { return itemManager_; }
  const std::shared_ptr<Discovery>& ConsulDiscovery() const { return discovery_; }

  // ---- The caller's own view of the registry (user_view.hpp) ----

  asio::awaitable<common::Result<model::UserProfile>> UserProfile(const common::Context& ctx) {
    return users_->UserProfile(ctx);
  }
  asio::awaitable<common::Result<VisibleItems<model::Tool>>> VisibleTools(
      const common::Context& ctx, const RegistryView* read = nullptr) {
    return users_->VisibleTools(ctx, read);
  }
  asio::awaitable<common::Result<VisibleItems<model::Prompt>>> VisiblePrompts(
      const common::Context& ctx, const RegistryView* read = nullptr) {
    return users_->VisiblePrompts(ctx, read);
  }
  asio::awaitable<common::Result<VisibleItems<model::Resource>>> VisibleResources(
      const common::Context& ctx, const RegistryView* read = nullptr) {
    return users_->VisibleResources(ctx, read);
  }
  asio::awaitable<common::Result<VisibleItems<model::ResourceTemplate>>> VisibleResourceTemplates(
      const common::Context& ctx, const RegistryView* read = nullptr) {
    return users_->VisibleResourceTemplates(ctx, read);
  }
  asio::awaitable<common::Result<model::ToolsListResponse>> UserTools(const common::Context& ctx) {
    return users_->UserTools(ctx);
  }
  asio::awaitable<common::Result<model::PromptsListResponse>> UserPrompts(
      const common::Context& ctx) {
    return users_->UserPrompts(ctx);
  }
  asio::awaitable<common::Result<model::ResourcesListResponse>> UserResources(
      const common::Context& ctx) {
    return users_->UserResources(ctx);
  }
  asio::awaitable<common::Result<std::vector<model::ServerStartedEvent>>> UserServers(
      const common::Context& ctx) {
    return users_->UserServers(ctx);
  }

  // ---- The caller's secrets for a server (user_secret_store.hpp) ----

  asio::awaitable<common::Result<std::vector<common::vault::SecretValue>>> StoreUserSecret(
      const common::Context& ctx, std::string serverID,
      std::vector<common::vault::SecretValue> secrets,
      std::optional<common::vault::SecretTemplate> tmpl) {
    return secrets_->StoreUserSecret(ctx, std::move(serverID), std::move(secrets), std::move(tmpl));
  }
  asio::awaitable<common::Result<std::vector<common::vault::SecretValue>>> UserSecrets(
      const common::Context& ctx, std::string serverID) {
    return secrets_->UserSecrets(ctx, std::move(serverID));
  }
  asio::awaitable<common::Error> DiscoveryWithTemplate(
      const common::Context& ctx, std::string userID, std::string serverID,
      std::optional<common::vault::SecretTemplate> tmpl) {
    return secrets_->DiscoveryWithTemplate(ctx, std::move(userID), std::move(serverID),
                                           std::move(tmpl));
  }
  asio::awaitable<void> StartDiscoveryWithTemplate(
      const common::Context& ctx, std::string userID, std::string serverID,
      std::optional<common::vault::SecretTemplate> tmpl) {
    return secrets_->StartDiscoveryWithTemplate(ctx, std::move(userID), std::move(serverID),
                                                std::move(tmpl));
  }

  // ---- Lifecycle events and the cache cleanup (lifecycle/) ----

  asio::awaitable<void> StartEventHandling(std::shared_ptr<common::messaging::MessageBus> bus) {
    return lifecycle_->StartEventHandling(std::move(bus));
  }
  asio::awaitable<void> StartCacheCleanup(config::Monitoring monitoring) {
    return cleanup_->Run(std::move(monitoring));
  }
  asio::awaitable<void> ReconcileConsul(const common::Context& ctx) {
    return cleanup_->ReconcileConsul(ctx);
  }
  asio::awaitable<common::Error> handleMcpServerStarted(const common::Context& ctx,
                                                        const common::messaging::Message& message) {
    return lifecycle_->handleMcpServerStarted(ctx, message);
  }
  asio::awaitable<common::Error> handleMCPServerStopped(const common::messaging::Message& message) {
    return lifecycle_->handleMCPServerStopped(message);
  }

  // For shutdown: unsubscribes the lifecycle handlers, cancels the background tasks (grace
  // tasks still waiting, the cleanup loop, discoveries set off by a store) and returns when all
  // of them have ended. A stopped server whose grace task is cancelled stays listed as
  // unavailable; the stale cleanup of a running proxy removes it later.
  asio::awaitable<void> StopBackgroundTasks();

 private:
  std::shared_ptr<ItemManager> itemManager_;
  std::shared_ptr<Discovery> discovery_;
  std::shared_ptr<common::runtime::BackgroundTasks> tasks_;
  std::shared_ptr<UserView> users_;
  std::shared_ptr<UserSecretStore> secrets_;
  std::shared_ptr<LifecycleHandler> lifecycle_;
  std::shared_ptr<CacheCleanup> cleanup_;
};

// Builds the service and reconciles the registry with Consul (see above). Never fails: whatever
// goes wrong is logged and the service is still returned. Runs before anything else writes the
// registry, so it writes the server list plainly.
asio::awaitable<std::shared_ptr<ProxyService>> NewProxyService(
    const common::Context& ctx, common::logger::Logger logger,
    std::shared_ptr<common::vault::Client> vaultClient,
    std::shared_ptr<common::consul::Client> consulClient, std::shared_ptr<CacheManager> cache,
    EventOptions options = {});

}  // namespace quorvex::proxy::service
