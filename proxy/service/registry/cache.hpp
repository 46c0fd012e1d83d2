// The registry cache: the Redis-held picture of the upstream MCP servers, their tools, prompts,
// resources and resource templates (shared and per user), their secret templates and each user's
// switches.
//
// `CacheManager` is the facade of the registry's units: the server records are its own; the
// request view's reader (registry_reader.hpp), the item lists (item_lists.hpp), the secret
// templates (secret_templates.hpp), the user's switches (user_preferences.hpp), the removal
// cascade (server_removal.hpp) and the stale cleanup (stale_cleanup.hpp) are parts it forwards
// to.
//
// Apart from the reader's decoded snapshots, nothing is kept in process; every operation goes to
// Redis. Reads never fail: a missing key is a normal empty or not-found answer, other Redis
// failures and unreadable JSON are logged and treated as empty. Writes return wrapped errors.
//
// Every change that reads a key and writes it back (the server list, the shared item lists, a
// user's lists, the preferences, a server's heartbeat) runs as an optimistic transaction: WATCH
// the key, read it, queue the new value in MULTI/EXEC, and start again when another writer (in
// this process or another proxy sharing the Redis) changed the key meanwhile. So concurrent
// updates are never lost; after `kMaxUpdateAttempts` conflicts in a row the change gives up with
// `ErrCacheContention`.
//
// Arguments passed by reference or view must stay alive until the operation is awaited (the
// usual rule for lazily started coroutines: `co_await cache->Server(ctx, name)` is always fine).
// Operations the system runs without a deadline (server, list, template and user-list operations
// and the removal cascade) detach from the caller's cancellation and deadline, so that a request
// that goes away does not leave a change half made; the others follow the context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"
#include "common/utils/duration.hpp"
#include "common/utils/time.hpp"
#include "common/vault/secret_template.hpp"
#include "proxy/model/items.hpp"
#include "proxy/model/preferences.hpp"
#include "proxy/model/server.hpp"
#include "proxy/service/registry/item_lists.hpp"
#include "proxy/service/registry/registry_reader.hpp"
#include "proxy/service/registry/registry_view.hpp"
#include "proxy/service/registry/secret_templates.hpp"
#include "proxy/service/registry/user_preferences.hpp"

namespace quorvex::proxy::service {

namespace asio = boost::asio;

class ServerRemoval;
class StaleServerCleanup;

// "too many concurrent updates": a read-modify-write of one key kept conflicting with other
// writers and was abandoned.
extern const common::Error ErrCacheContention;

// "server is listed again": the removal of a server that had left the list stopped because an
// entry of that name was added back meanwhile (its start event came).
extern const common::Error ErrServerRelisted;

// Conflicting attempts tolerated before a change gives up.
inline constexpr int kMaxUpdateAttempts = 50;

// Where "now" comes from (heartbeats, the stale cleanup); tests substitute their own.
using Clock = std::function<common::SystemTime()>;

struct CacheOptions {
  // Empty: the system clock.
  Clock Now;
  // Limit of one health probe of the stale cleanup, the whole request.
  common::Nanos ProbeTimeout = std::chrono::seconds(5);
};

// Changes the server list in place; returns false to leave the stored list untouched. Runs
// inside a watched transaction and may run more than once (once per conflicting attempt), so it
// must not act on anything but the list and its own captures.
using ServerListUpdate = std::function<bool(std::vector<model::ServerStartedEvent>& servers)>;

class CacheManager {
 public:
  CacheManager(std::shared_ptr<common::redis::Client> redis, common::logger::Logger logger,
               CacheOptions options = {});
  // Its parts refer back to it.
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  // ---- One request's picture ----

  // The parts of the registry `want` names, read in one round trip (two when a shared list
  // changed since this process last decoded it); see registry_view.hpp. Never fails: a read that
  // failed is logged, reads as empty, and its error is kept in the view.
  asio::awaitable<RegistryView> View(const common::Context& ctx, const ViewRequest& want) {
    return reader_->View(ctx, want);
  }

  // ---- Servers ----

  // Replaces the stored list and writes every server's own key.
  asio::awaitable<common::Error> CacheServerList(
      const common::Context& ctx, const std::vector<model::ServerStartedEvent>& servers);
  asio::awaitable<std::vector<model::ServerStartedEvent>> ServerList(const common::Context& ctx);
  // The server's record by name; nullopt when not found.
  asio::awaitable<std::optional<model::ServerStartedEvent>> Server(const common::Context& ctx,
                                                                   std::string_view serverName);
  // Sets the per-server record's heartbeat to now (the entry in the list keeps its own).
  asio::awaitable<common::Error> UpdateServerHeartbeat(const common::Context& ctx,
                                                       std::string_view serverName);
  // Atomic read-change-write of the server list for callers that would otherwise read the list
  // and store it back (the lifecycle event handlers): `fn` gets the current list (empty when
  // missing; an unreadable list is logged and also given as empty, so the write repairs it) and
  // the result is stored with the per-server keys, in one transaction. A Redis failure reading
  // the list fails the update instead of overwriting a list that could not be seen.
  asio::awaitable<common::Error> UpdateServerList(const common::Context& ctx, ServerListUpdate fn);

  // ---- Item lists (item_lists.hpp) ----

  // The resource templates are one list beside the others; an entry's identity is its URI
  // template and server, in the shared list and in a user's alike.
  asio::awaitable<std::optional<std::vector<model::Tool>>> Tools(const common::Context& ctx) {
    return items_->Tools(ctx);
  }
  asio::awaitable<std::optional<std::vector<model::Prompt>>> Prompts(const common::Context& ctx) {
    return items_->Prompts(ctx);
  }
  asio::awaitable<std::optional<std::vector<model::Resource>>> Resources(
      const common::Context& ctx) {
    return items_->Resources(ctx);
  }
  asio::awaitable<std::optional<std::vector<model::ResourceTemplate>>> ResourceTemplates(
      const common::Context& ctx) {
    return items_->ResourceTemplates(ctx);
  }
  asio::awaitable<common::Error> CacheToolList(const common::Context& ctx,
                                               const std::vector<model::Tool>& tools) {
    return items_->CacheToolList(ctx, tools);
  }
  asio::awaitable<common::Error> CachePromptList(const common::Context& ctx,
                                                 const std::vector<model::Prompt>& prompts) {
    return items_->CachePromptList(ctx, prompts);
  }
  asio::awaitable<common::Error> CacheResourceList(const common::Context& ctx,
                                                   const std::vector<model::Resource>& resources) {
    return items_->CacheResourceList(ctx, resources);
  }
  asio::awaitable<common::Error> CacheResourceTemplateList(
      const common::Context& ctx, const std::vector<model::ResourceTemplate>& templates) {
    return items_->CacheResourceTemplateList(ctx, templates);
  }
  asio::awaitable<common::Error> MergeAndCacheTools(const common::Context& ctx,
                                                    std::string_view serverName,
                                                    const std::vector<model::Tool>& items) {
    return items_->MergeAndCacheTools(ctx, serverName, items);
  }
  asio::awaitable<common::Error> MergeAndCachePrompts(const common::Context& ctx,
                                                      std::string_view serverName,
                                                      const std::vector<model::Prompt>& items) {
    return items_->MergeAndCachePrompts(ctx, serverName, items);
  }
  asio::awaitable<common::Error> MergeAndCacheResources(const common::Context& ctx,
                                                        std::string_view serverName,
                                                        const std::vector<model::Resource>& items) {
    return items_->MergeAndCacheResources(ctx, serverName, items);
  }
  asio::awaitable<common::Error> MergeAndCacheResourceTemplates(
      const common::Context& ctx, std::string_view serverName,
      const std::vector<model::ResourceTemplate>& items) {
    return items_->MergeAndCacheResourceTemplates(ctx, serverName, items);
  }
  asio::awaitable<std::optional<std::vector<model::Tool>>> UserTools(const common::Context& ctx,
                                                                     std::string_view userID) {
    return items_->UserTools(ctx, userID);
  }
  asio::awaitable<std::optional<std::vector<model::Prompt>>> UserPrompts(const common::Context& ctx,
                                                                         std::string_view userID) {
    return items_->UserPrompts(ctx, userID);
  }
  asio::awaitable<std::optional<std::vector<model::Resource>>> UserResources(
      const common::Context& ctx, std::string_view userID) {
    return items_->UserResources(ctx, userID);
  }
  asio::awaitable<std::optional<std::vector<model::ResourceTemplate>>> UserResourceTemplates(
      const common::Context& ctx, std::string_view userID) {
    return items_->UserResourceTemplates(ctx, userID);
  }
  asio::awaitable<common::Error> CacheUserTools(const common::Context& ctx, std::string_view userID,
                                                const std::vector<model::Tool>& items) {
    return items_->CacheUserTools(ctx, userID, items);
  }
  asio::awaitable<common::Error> CacheUserPrompts(const common::Context& ctx,
                                                  std::string_view userID,
                                                  const std::vector<model::Prompt>& items) {
    return items_->CacheUserPrompts(ctx, userID, items);
  }
  asio::awaitable<common::Error> CacheUserResources(const common::Context& ctx,
                                                    std::string_view userID,
                                                    const std::vector<model::Resource>& items) {
    return items_->CacheUserResources(ctx, userID, items);
  }
  asio::awaitable<common::Error> CacheUserResourceTemplates(
      const common::Context& ctx, std::string_view userID,
      const std::vector<model::ResourceTemplate>& items) {
    return items_->CacheUserResourceTemplates(ctx, userID, items);
  }

  // ---- Secret templates, keyed by server ID (secret_templates.hpp) ----

  asio::awaitable<std::optional<common::vault::SecretTemplate>> Template(
      const common::Context& ctx, std::string_view serverID) {
    return templates_->Template(ctx, serverID);
  }
  asio::awaitable<common::Error> CacheTemplate(
      const common::Context& ctx, std::string_view serverID,
      const std::optional<common::vault::SecretTemplate>& tmpl) {
    return templates_->CacheTemplate(ctx, serverID, tmpl);
  }
  asio::awaitable<common::Error> RemoveTemplate(const common::Context& ctx,
                                                std::string_view serverID) {
    return templates_->RemoveTemplate(ctx, serverID);
  }

  // ---- Removal and stale cleanup ----

  // Removes the server with its key, its items (shared and per user) and its template. Fails
  // only when the shortened list cannot be stored.
  asio::awaitable<common::Error> RemoveServer(const common::Context& ctx,
                                              std::string_view serverName);
  // One pass of the stale-server cleanup: probes the stale servers, marks the first failure and
  // removes a server that kept failing for the grace period, unless its listed entry changed
  // while it was probed (another id, other endpoints or a newer heartbeat: a start event moved
  // it). The pass stops when `ctx` ends, between two servers. Always succeeds; problems are
  // logged.
  asio::awaitable<common::Error> CleanupStaleServers(const common::Context& ctx,
                                                     common::Nanos cutoff);
  // Forgets the server's failed probes (its mark "proxy:health_failure:<name>").
  asio::awaitable<common::Error> ClearHealthFailure(const common::Context& ctx,
                                                    std::string_view serverName);
  // Strips the server's items from every user's item lists.
  asio::awaitable<void> cleanupUserCachesForServer(const common::Context& ctx,
                                                   std::string_view serverName);

  // The removal of a server that has already been taken out of the list (the end of a stop
  // event's grace period). `RemoveServer` cannot serve there: it does nothing at all when the
  // list is empty, so the last server would keep its key and items for good, and it would take a
  // server of that name that came back meanwhile out of the list again.
  //
  // Each step is a transaction that also watches the list and, once an entry named `serverName`
  // is listed again, writes nothing and fails with `ErrServerRelisted`: a server that comes back
  // during the removal keeps what its start event stores. A list that cannot be read fails the
  // step ("failed to get server list: ...").
  //
  // Removes the template stored under `serverID`.
  asio::awaitable<common::Error> RemoveUnlistedTemplate(const common::Context& ctx,
                                                        std::string_view serverName,
                                                        std::string_view serverID);
  // Removes the server's own key and then its items, shared and per user. Returns
  // `ErrServerRelisted`, or the failure of the first step (where a list that cannot be read
  // shows); a later step that fails is logged as `RemoveServer` logs it and the next one runs.
  asio::awaitable<common::Error> RemoveUnlistedServer(const common::Context& ctx,
                                                      std::string_view serverName);

  // ---- User preferences and adapters (user_preferences.hpp) ----

  asio::awaitable<common::Result<model::UserServerPreferences>> UserServerPreferences(
      const common::Context& ctx, std::string_view userID) {
    return preferences_->UserServerPreferences(ctx, userID);
  }
  asio::awaitable<common::Error> SetServerEnabled(const common::Context& ctx,
                                                  std::string_view userID,
                                                  std::string_view serverID, bool enabled) {
    return preferences_->SetServerEnabled(ctx, userID, serverID, enabled);
  }
  asio::awaitable<bool> IsServerEnabled(const common::Context& ctx, std::string_view userID,
                                        std::string_view serverID) {
    return preferences_->IsServerEnabled(ctx, userID, serverID);
  }
  asio::awaitable<common::Result<std::vector<std::string>>> PreferredAdapters(
      const common::Context& ctx, std::string_view userID, std::string_view serverID) {
    return preferences_->PreferredAdapters(ctx, userID, serverID);
  }
  asio::awaitable<common::Error> SetPreferredAdapters(
      const common::Context& ctx, std::string_view userID, std::string_view serverID,
      const std::optional<std::vector<std::string>>& adapters) {
    return preferences_->SetPreferredAdapters(ctx, userID, serverID, adapters);
  }
  static std::vector<std::string> ConfiguredAdapters(
      const std::optional<common::vault::SecretTemplate>& tmpl,
      const std::optional<boost::json::object>& secretData) {
    return service::ConfiguredAdapters(tmpl, secretData);
  }

 private:
  common::SystemTime now() const;

  std::shared_ptr<common::redis::Client> redis_;
  common::logger::Logger logger_;
  CacheOptions options_;
  std::shared_ptr<RegistryReader> reader_;
  std::shared_ptr<ItemLists> items_;
  std::shared_ptr<SecretTemplates> templates_;
  std::shared_ptr<UserPreferenceStore> preferences_;
  // Parts that use this cache's server operations (they hold a reference back to it).
  std::shared_ptr<ServerRemoval> removal_;
  std::shared_ptr<StaleServerCleanup> stale_;
};

std::shared_ptr<CacheManager> NewCacheManager(std::shared_ptr<common::redis::Client> redis,
                                              common::logger::Logger logger,
                                              CacheOptions options = {});

}  // namespace quorvex::proxy::service
