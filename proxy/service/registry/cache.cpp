// The registry cache object and its server operations.
#include "proxy/service/registry/cache.hpp"

#include "common/json/json.hpp"
#include "proxy/service/registry/cache_store.hpp"
#include "proxy/service/registry/server_removal.hpp"
#include "proxy/service/registry/stale_cleanup.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;
using common::Error;
using common::Errorf;
using model::ServerStartedEvent;

// Serialising a record cannot fail here (the writer replaces invalid UTF-8), so the
// "failed to serialize ..." outcomes of the stored formats never arise and have no code path.

CacheManager::CacheManager(std::shared_ptr<common::redis::Client> redis, logf::Logger logger,
                           CacheOptions options)
    : redis_(redis),
      logger_(logger),
      options_(std::move(options)),
      reader_(std::make_shared<RegistryReader>(redis, logger)),
      items_(std::make_shared<ItemLists>(redis, logger)),
      templates_(std::make_shared<SecretTemplates>(redis, logger)),
      preferences_(std::make_shared<UserPreferenceStore>(redis, logger)),
      removal_(std::make_shared<ServerRemoval>(*this, redis, logger)),
      stale_(std::make_shared<StaleServerCleanup>(*this, std::move(redis), std::move(logger),
                                                  options_)) {}

// Not a coroutine itself: it returns the part's awaitable, so nothing runs until the caller awaits
// it, and a failure reaches the caller unchanged. The forwarding methods below work the same way.
asio::awaitable<Error> CacheManager::RemoveServer(const Context& ctx, std::string_view serverName) {
  return removal_->RemoveServer(ctx, serverName);
}

asio::awaitable<void> CacheManager::cleanupUserCachesForServer(const Context& ctx,
                                                               std::string_view serverName) {
  return removal_->StripUserItems(ctx, serverName);
}

asio::awaitable<Error> CacheManager::RemoveUnlistedTemplate(const Context& ctx,
                                                            std::string_view serverName,
                                                            std::string_view serverID) {
  // Both identifiers are needed: the name is looked up in the list to see whether the server came
  // back, while the ID selects the template to delete.
  return removal_->RemoveUnlistedTemplate(ctx, serverName, serverID);
}

asio::awaitable<Error> CacheManager::RemoveUnlistedServer(const Context& ctx,
                                                          std::string_view serverName) {
  return removal_->RemoveUnlistedServer(ctx, serverName);
}

asio::awaitable<Error> CacheManager::CleanupStaleServers(const Context& ctx, common::Nanos cutoff) {
  return stale_->Run(ctx, cutoff);
}

asio::awaitable<Error> CacheManager::ClearHealthFailure(const Context& ctx,
                                                        std::string_view serverName) {
  return stale_->ClearHealthFailure(ctx, serverName);
}

std::shared_ptr<CacheManager> NewCacheManager(std::shared_ptr<common::redis::Client> redis,
                                              logf::Logger logger, CacheOptions options) {
  return std::make_shared<CacheManager>(std::move(redis), std::move(logger), std::move(options));
}

// Read through this method rather than from the system clock directly, so that a substituted clock
// also governs the heartbeats written here.
common::SystemTime CacheManager::now() const {
  return options_.Now ? options_.Now() : std::chrono::system_clock::now();
}

// Overwrites whatever list is stored, without watching it, so a caller whose new list derives from
// the stored one needs `UpdateServerList` instead. Keys of servers absent from `servers` are not
// deleted here.
asio::awaitable<Error> CacheManager::CacheServerList(
    const Context& ctx, const std::vector<ServerStartedEvent>& servers) {
  // Both requests use the detached context; otherwise a caller cancelled between them would leave
  // the new list stored beside old per-server keys.
  const Context bg = ctx.WithoutCancel();
  auto listJson = common::json::Marshal(model::ToJson(servers));
  auto list = common::redis::Pipeline::Tx();
  detail::WriteValue(list, detail::kServerListKey, listJson);
  // Returning here keeps the per-server keys from running ahead of a list that was not stored.
  if (auto err = co_await redis_->Exec(bg, list)) {
    co_return Errorf("failed to cache server list: {}", err);
  }
  // The list and the per-server keys go in two requests, as the list is the record of truth
  // and the per-server keys are its lookup copies.
  auto p = common::redis::Pipeline::Tx();
  // The writes are queued in list order, so if two entries share a name, the later one ends up
  // under the key.
  for (const auto& s : servers) {
    p.Set(detail::Key(detail::kServerKeyPrefix, s.Name), common::json::Marshal(model::ToJson(s)));
  }
  // An error at this point does not mean that nothing changed: the list is already replaced, and
  // `ServerList` returns the new entries while `Server` may still find the previous records.
  if (auto err = co_await redis_->Exec(bg, p)) {
    co_return Errorf("failed to cache individual servers: {}", err);
  }
  co_return Error();
}

asio::awaitable<std::vector<ServerStartedEvent>> CacheManager::ServerList(const Context& ctx) {
  static const detail::ReadLog log{logf::Level::Warn, "Failed to get cached server list",
                                   "Failed to deserialize cached server list"};
  auto list = co_await detail::ReadCached<std::vector<ServerStartedEvent>>(
      *redis_, logger_, ctx.WithoutCancel(), std::string(detail::kServerListKey), log);
  // A missing list, a failed read and unreadable JSON all become an empty vector, so a caller
  // cannot conclude from an empty result that no server is registered.
  co_return list ? std::move(*list) : std::vector<ServerStartedEvent>{};
}

asio::awaitable<std::optional<ServerStartedEvent>> CacheManager::Server(
    const Context& ctx, std::string_view serverName) {
  static const detail::ReadLog log{logf::Level::Warn, "Failed to get cached server",
                                   "Failed to deserialize cached server"};
  // Reads the per-server copy, not the list, so its heartbeat can be newer than the one in the
  // list entry.
  co_return co_await detail::ReadCached<ServerStartedEvent>(
      *redis_, logger_, ctx.WithoutCancel(), detail::Key(detail::kServerKeyPrefix, serverName), log,
      {logf::String("server", serverName)});
}

asio::awaitable<Error> CacheManager::UpdateServerHeartbeat(const Context& ctx,
                                                           std::string_view serverName) {
  const std::string key = detail::Key(detail::kServerKeyPrefix, serverName);
  // Watched, so that a record rewritten or removed meanwhile is not overwritten with a stale copy
  // (or brought back).
  co_return co_await detail::UpdateKey(
      *redis_, ctx.WithoutCancel(), key,
      [&](const common::Result<std::string>& current, common::redis::Pipeline& writes) -> Error {
        // A missing key arrives here as an error too, so a heartbeat never creates a record for a
        // server that was removed.
        if (!current.ok()) return Errorf("failed to get server data: {}", current.error());
        ServerStartedEvent s;
        if (auto err = detail::DecodeJson(*current, s)) {
          return Errorf("failed to unmarshal server data: {}", err);
        }
        // Taken inside the callback, so an attempt repeated after a conflict stores the time of
        // that attempt.
        s.LastHeartbeat = now();
        writes.Set(key, common::json::Marshal(model::ToJson(s)));
        return {};
      });
}

asio::awaitable<Error> CacheManager::UpdateServerList(const Context& ctx, ServerListUpdate fn) {
  const std::string key(detail::kServerListKey);
  co_return co_await detail::UpdateKey(
      *redis_, ctx.WithoutCancel(), key,
      [&](const common::Result<std::string>& current, common::redis::Pipeline& writes) -> Error {
        // Declared inside the callback so that each attempt starts from the list just read; edits
        // `fn` made in a conflicting attempt are dropped with it.
        std::vector<ServerStartedEvent> servers;
        if (current.ok()) {
          if (auto err = detail::DecodeJson(*current, servers)) {
            logger_.Error("Failed to deserialize cached server list", {logf::Err(err)});
            // Drops any entries decoded before the error, so `fn` sees an empty list rather than
            // part of one.
            servers.clear();
          }
        } else if (!common::Is(current.error(), common::redis::ErrNil)) {
          // Only a missing key counts as an empty list. If a timeout did too, a start event
          // arriving while five servers are listed would store a list of one.
          return Errorf("failed to get server list: {}", current.error());
        }
        // Nothing has been queued yet, so declining counts as success and any edits `fn` made to
        // its copy are discarded.
        if (!fn(servers)) return {};
        detail::WriteValue(writes, key, common::json::Marshal(model::ToJson(servers)));
        // Rewrites the key of every listed server, since `fn` does not say which entries it
        // changed. A dropped server's key stays: if `fn` cuts a, b down to a, the list and a's key
        // are written, and b's key remains until `RemoveUnlistedServer` deletes it.
        for (const auto& s : servers) {
          writes.Set(detail::Key(detail::kServerKeyPrefix, s.Name),
                     common::json::Marshal(model::ToJson(s)));
        }
        return {};
      },
      [](const Error& err) { return Errorf("failed to cache server list: {}", err); });
}

}  // namespace quorvex::proxy::service
