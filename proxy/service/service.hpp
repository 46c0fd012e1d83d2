// The proxy's service facade: the registry cache, item discovery, Consul discovery and the Vault
// settings that the handlers and background tasks work through.
//
// `NewProxyService` also reconciles the cached registry with Consul once at start: servers that
// Consul manages are dropped from the cache with their items and templates and replaced by what
// Consul reports now, servers learned from lifecycle events stay, and the shared item lists are
// then discovered afresh.
//
// After that the service keeps the registry in step with the execution service's lifecycle
// events (`StartEventHandling`): a started server is added or updated and its items are listed;
// a stopped server is marked unavailable at once and, unless it comes back within the grace
// period, removed with its key, items (shared and per user) and template. It also runs the
// periodic stale-server cleanup (`StartCacheCleanup`).
//
// Every change of the server list made here is an optimistic transaction of the cache
// (`CacheManager::UpdateServerList`), so concurrent events, grace tasks and other proxy processes
// sharing the Redis never lose each other's updates.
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
#include "common/utils/duration.hpp"
#include "common/vault/client.hpp"
#include "proxy/config/config.hpp"
#include "proxy/model/items.hpp"
#include "proxy/model/server.hpp"
#include "proxy/model/user_profile.hpp"
#include "proxy/service/background_tasks.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/upstream/consul_discovery.hpp"
#include "proxy/service/upstream/item_discovery.hpp"

namespace quorvex::proxy::service {

// The lifecycle topics and the consumer group that every proxy process shares, so that each
// event is handled by one of them.
inline constexpr std::string_view kServerStartedTopic = "execution.server.started";
inline constexpr std::string_view kServerStoppedTopic = "execution.server.stopped";
inline constexpr std::string_view kEventGroup = "proxy";

// Timings of the event handling and the cleanup loop. The defaults are the production values;
// tests shorten them.
struct EventOptions {
  // The pause between the two subscription attempts of a topic.
  common::Nanos RetryDelay = std::chrono::seconds(5);
  // How long a stopped server may take to come back before it is removed.
  common::Nanos GracePeriod = std::chrono::minutes(5);
  // The cleanup period used when `monitoring.cache_cleanup_interval` is not positive.
  common::Nanos DefaultCleanupInterval = std::chrono::minutes(5);
};

// "proxy service is stopping": a stop event handled while the service stops could not start its
// grace task; the event is left pending for another proxy process (or the next start).
extern const common::Error ErrServiceStopping;

// "secret not found": the caller has no secrets stored for the server.
extern const common::Error ErrSecretNotFound;

class ProxyService : public std::enable_shared_from_this<ProxyService> {
 public:
  // Every collaborator is shared; the cache, the Vault client and the Consul client inside
  // `discovery` belong to the application root.
  ProxyService(std::shared_ptr<CacheManager> cache, std::shared_ptr<ItemManager> itemManager,
               common::logger::Logger logger, std::shared_ptr<common::vault::Client> vaultClient,
               std::shared_ptr<Discovery> discovery, EventOptions options = {});

  const std::shared_ptr<ItemManager>& Items() const { return itemManager_; }
  const std::shared_ptr<Discovery>& ConsulDiscovery() const { return discovery_; }

  // ---- The caller's own view of the registry (the user is read from `ctx`) ----

  asio::awaitable<common::Result<model::UserProfile>> UserProfile(const common::Context& ctx);
  // The items the caller may see, for the MCP list answers: positions in the shared snapshot
  // and the caller's own items, without copying the shared records. A registry read that failed
  // is an error, not an empty list. `read` is the registry as already read for this request
  // (`ListView` of the caller), or null to read it here.
  asio::awaitable<common::Result<VisibleItems<model::Tool>>> VisibleTools(
      const common::Context& ctx, const RegistryView* read = nullptr);
  asio::awaitable<common::Result<VisibleItems<model::Prompt>>> VisiblePrompts(
      const common::Context& ctx, const RegistryView* read = nullptr);
  asio::awaitable<common::Result<VisibleItems<model::Resource>>> VisibleResources(
      const common::Context& ctx, const RegistryView* read = nullptr);
  asio::awaitable<common::Result<VisibleItems<model::ResourceTemplate>>> VisibleResourceTemplates(
      const common::Context& ctx, const RegistryView* read = nullptr);

  // The same as records, for the REST answers. Resource templates have none: a template is
  // only of use to an MCP client, which expands it and reads the resource over MCP.
  asio::awaitable<common::Result<model::ToolsListResponse>> UserTools(const common::Context& ctx);
  asio::awaitable<common::Result<model::PromptsListResponse>> UserPrompts(
      const common::Context& ctx);
  asio::awaitable<common::Result<model::ResourcesListResponse>> UserResources(
      const common::Context& ctx);
  asio::awaitable<common::Result<std::vector<model::ServerStartedEvent>>> UserServers(
      const common::Context& ctx);

  // ---- The caller's secrets for a server ----
  //
  // Each logs in to Vault with the caller's bearer token; the caller's record is
  // "users/<entity id>/servers/<server id>".

  // Stores the submitted secrets that `tmpl` names (others are logged and skipped) over the
  // caller's stored ones and answers the submitted list unchanged. The merge is a check-and-set
  // write repeated while concurrent stores change the record, so no stored key is lost.
  asio::awaitable<common::Result<std::vector<common::vault::SecretValue>>> StoreUserSecret(
      const common::Context& ctx, std::string serverID,
      std::vector<common::vault::SecretValue> secrets,
      std::optional<common::vault::SecretTemplate> tmpl);
  // The names of the caller's stored secrets (values left empty, type "unknown");
  // `ErrSecretNotFound` when nothing is stored.
  asio::awaitable<common::Result<std::vector<common::vault::SecretValue>>> UserSecrets(
      const common::Context& ctx, std::string serverID);
  // Lists the server's tools, prompts, resources and resource templates for the user with the
  // user's secrets injected, into the user's own item lists. Does nothing for a server that needs
  // no secrets.
  asio::awaitable<common::Error> DiscoveryWithTemplate(
      const common::Context& ctx, std::string userID, std::string serverID,
      std::optional<common::vault::SecretTemplate> tmpl);
  // Runs `DiscoveryWithTemplate` on a task of its own with the request's values but not its
  // cancellation (stopping the service cuts it short); a failure is only logged.
  asio::awaitable<void> StartDiscoveryWithTemplate(
      const common::Context& ctx, std::string userID, std::string serverID,
      std::optional<common::vault::SecretTemplate> tmpl);

  // ---- Lifecycle events and the cache cleanup ----

  // Subscribes the start handler to "execution.server.started" and then the stop handler to
  // "execution.server.stopped", each in group "proxy", each with two attempts `RetryDelay`
  // apart. A topic whose attempts all fail is given up: its events wait in the
  // stream until a process subscribes again. Returns when both topics have been tried. The
  // subscriptions and the grace tasks run on the executor of the calling coroutine.
  asio::awaitable<void> StartEventHandling(std::shared_ptr<common::messaging::MessageBus> bus);

  // Every `CacheCleanupInterval`, runs `ReconcileConsul` and then `CleanupStaleServers` (cutoff
  // `StaleServerCutoff`), until the process receives SIGINT or SIGTERM (watched by a signal set
  // of its own, beside the process entry's) or `StopBackgroundTasks` is called; logs "Stopping
  // cache cleanup routine" and returns. A pass under way stops at once, between two servers
  // (what it had begun to change for a server is finished). An interval that is zero or negative (a
  // configuration mistake: a ticker needs a positive period) is replaced by
  // `DefaultCleanupInterval` with a warning, rather than turning the cleanup off, since without it
  // servers that vanish without a stop event are never removed.
  asio::awaitable<void> StartCacheCleanup(config::Monitoring monitoring);

  // Lists the servers Consul reports again, without the cascade of the start-up reconciliation:
  // a platform entry of the same name is replaced when Consul's record differs (the heartbeat
  // aside), a missing one is added, and the items of every server added or changed are listed
  // anew. Event-learned entries, and platform entries Consul no longer reports, stay. Nothing
  // happens when Consul cannot be asked. This is how the registry refills itself after Redis
  // lost its data.
  asio::awaitable<void> ReconcileConsul(const common::Context& ctx);

  // For shutdown: cancels the grace tasks still waiting, ends the cleanup loop, unsubscribes both
  // handlers, and returns when all of them have ended. A stopped server whose grace task is
  // cancelled stays listed as unavailable; the stale cleanup of a running proxy removes it later.
  asio::awaitable<void> StopBackgroundTasks();

  // The message handlers (success acknowledges the stream entry, an error leaves it pending).
  //
  // A start event adds the server, or replaces the entry of that name with the event's record
  // (endpoint URLs merged), caches its secret template and merges its items into the shared
  // lists. An undecodable payload, a list that cannot be stored, or a `ctx` cancelled before the
  // item refreshes were done (the subscription stopping) is an error.
  asio::awaitable<common::Error> handleMcpServerStarted(const common::Context& ctx,
                                                        const common::messaging::Message& message);
  // A stop event marks the entry with the event's name and ID unavailable and starts its grace
  // task. An undecodable payload is handled as an empty record (which matches no real server).
  asio::awaitable<common::Error> handleMCPServerStopped(const common::messaging::Message& message);

 private:
  // A Vault client logged in with the caller's token, and the caller's entity.
  struct UserVault {
    std::shared_ptr<common::vault::Client> Client;
    std::string EntityID;
  };
  asio::awaitable<common::Result<UserVault>> userVault(const common::Context& ctx);

  // Waits the grace period, then removes the stopped server unless it came back.
  asio::awaitable<void> graceTask(std::shared_ptr<ProxyService> self, model::ServerStopEvent stop);
  asio::awaitable<void> subscribe(common::messaging::MessageBus& bus, std::string_view topic,
                                  common::messaging::MessageHandler handler);
  asio::awaitable<void> unsubscribeAll();

  std::shared_ptr<CacheManager> cache_;
  std::shared_ptr<ItemManager> itemManager_;
  common::logger::Logger logger_;
  // The process-wide client: only the source of the Vault settings, never logged in.
  std::shared_ptr<common::vault::Client> vaultClient_;
  std::shared_ptr<Discovery> discovery_;
  const EventOptions options_;

  BackgroundTasks tasks_;
  std::mutex mu_;
  std::vector<std::shared_ptr<common::messaging::Subscriber>> subscribers_;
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
