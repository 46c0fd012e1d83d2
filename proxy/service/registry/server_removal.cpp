#include "proxy/service/registry/server_removal.hpp"

#include <algorithm>
#include <array>

#include "common/json/json.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/registry/cache_store.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;
using common::Error;
using common::Errorf;
using model::ServerStartedEvent;

const Error ErrServerRelisted = common::NewError("server is listed again");

namespace {

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// How a removal step changes one key: a plain watched update (`PlainUpdate`), or one that only
// writes while the server stays out of the list (`UpdateWhileUnlisted`).
using KeyUpdate =
    std::function<asio::awaitable<Error>(const Context& ctx, const std::string& key,
                                         const detail::PlanFn& plan, const detail::WrapFn& wrap)>;

KeyUpdate PlainUpdate(common::redis::Client& redis) {
  return [&redis](const Context& ctx, const std::string& key, const detail::PlanFn& plan,
                  const detail::WrapFn& wrap) {
    return detail::UpdateKey(redis, ctx, key, plan, wrap);
  };
}

// `ErrServerRelisted` when the stored list (`current`) holds an entry named `serverName`. An
// unreadable list holds nobody.
Error CheckUnlisted(const common::Result<std::string>& current, const std::string& serverName) {
  if (!current.ok()) {
    if (common::Is(current.error(), common::redis::ErrNil)) return {};
    return Errorf("failed to get server list: {}", current.error());
  }
  std::vector<ServerStartedEvent> servers;
  if (detail::DecodeJson(*current, servers)) return {};
  const bool listed = std::any_of(servers.begin(), servers.end(), [&](const ServerStartedEvent& s) {
    return s.Name == serverName;
  });
  return listed ? ErrServerRelisted : Error();
}

KeyUpdate UpdateWhileUnlisted(common::redis::Client& redis, std::string serverName) {
  return [&redis, serverName = std::move(serverName)](
             const Context& ctx, const std::string& key, const detail::PlanFn& plan,
             const detail::WrapFn& wrap) -> asio::awaitable<Error> {
    // The list is watched beside the key: a start event that lists the server again between the
    // check and the write makes the transaction run again, and the check then stops it.
    co_return co_await detail::UpdateKeys(
        redis, ctx, {std::string(detail::kServerListKey), key},
        [&serverName, &plan](const std::vector<common::Result<std::string>>& current,
                             common::redis::Pipeline& writes) -> Error {
          if (auto err = CheckUnlisted(current[0], serverName)) return err;
          return plan(current[1], writes);
        },
        wrap);
  };
}

// Rewrites a list of `T` read from `current` without the items of `serverName`.
template <class T>
Error WriteWithoutServer(const std::string& key, const std::string& current,
                         const std::string& serverName, common::redis::Pipeline& writes) {
  std::vector<T> items;
  if (auto err = detail::DecodeJson(current, items)) return err;
  std::erase_if(items, [&](const T& item) { return item.ServerName == serverName; });
  writes.Set(key, common::json::Marshal(model::ToJson(items)));
  return {};
}

// Drops the items of `serverName` from a shared list. A list that is missing or unreadable is
// left as it is (after the reader's log line).
template <class T>
asio::awaitable<Error> dropServerItems(
    const logf::Logger& logger, const KeyUpdate& update, const Context& ctx, const std::string& key,
    const std::string& serverName, const detail::ReadLog& log,
    const std::function<void(const std::vector<T>&, common::redis::Pipeline&)>& alsoWrite,
    const detail::WrapFn& wrap) {
  co_return co_await update(
      ctx, key,
      [&](const common::Result<std::string>& current, common::redis::Pipeline& writes) -> Error {
        if (!current.ok()) {
          if (!common::Is(current.error(), common::redis::ErrNil)) {
            logger.Write(log.redisLevel, log.redisFailed, {logf::Err(current.error())});
          }
          return {};
        }
        std::vector<T> items;
        if (auto err = detail::DecodeJson(*current, items)) {
          logger.Error(log.decodeFailed, {logf::Err(err)});
          return {};
        }
        std::erase_if(items, [&](const T& item) { return item.ServerName == serverName; });
        detail::WriteValueIfChanged(writes, key, current,
                                    common::json::Marshal(model::ToJson(items)));
        if (alsoWrite) alsoWrite(items, writes);
        return {};
      },
      wrap);
}

// Rewrites one user list without the items of `serverName`; watched, so that a user's
// discovery writing the same list meanwhile is not undone.
asio::awaitable<Error> filterUserCacheKey(const KeyUpdate& update, const Context& ctx,
                                          const std::string& key, const std::string& serverName) {
  co_return co_await update(
      ctx, key,
      [&](const common::Result<std::string>& current, common::redis::Pipeline& writes) -> Error {
        if (!current.ok()) return current.error();
        if (HasPrefix(key, detail::kUserToolsPrefix)) {
          return WriteWithoutServer<model::Tool>(key, *current, serverName, writes);
        }
        if (HasPrefix(key, detail::kUserPromptsPrefix)) {
          return WriteWithoutServer<model::Prompt>(key, *current, serverName, writes);
        }
        if (HasPrefix(key, detail::kUserResourcesPrefix)) {
          return WriteWithoutServer<model::Resource>(key, *current, serverName, writes);
        }
        if (HasPrefix(key, detail::kUserResourceTemplatesPrefix)) {
          return WriteWithoutServer<model::ResourceTemplate>(key, *current, serverName, writes);
        }
        return {};
      },
      {});
}

// Strips the items of `serverName` from every user's item lists. Stops at `ErrServerRelisted`;
// other failures are logged and the walk goes on.
asio::awaitable<Error> stripUserCaches(common::redis::Client& redis, const logf::Logger& logger,
                                       const KeyUpdate& update, const Context& ctx,
                                       const std::string& serverName) {
  // SCAN rather than KEYS: the walk is spread over many short commands, so a large keyspace does
  // not hold up every other client of the server.
  static const std::array<std::string, 4> patterns{"proxy:user_tools:*", "proxy:user_prompts:*",
                                                   "proxy:user_resources:*",
                                                   "proxy:user_resource_templates:*"};
  for (const auto& pattern : patterns) {
    auto keys = co_await redis.ScanAll(ctx, pattern);
    if (!keys.ok()) {
      logger.Warn("Failed to scan user cache keys",
                  {logf::String("pattern", pattern), logf::Err(keys.error())});
      continue;
    }
    for (const auto& key : *keys) {
      auto err = co_await filterUserCacheKey(update, ctx, key, serverName);
      if (common::Is(err, ErrServerRelisted)) co_return err;
      if (err) {
        logger.Warn(
            "Failed to filter user cache",
            {logf::String("key", key), logf::String("server_name", serverName), logf::Err(err)});
      }
    }
  }
  co_return Error();
}

const detail::ReadLog kToolLog{logf::Level::Warn, "Failed to get cached tool list",
                               "Failed to deserialize cached tool list"};
const detail::ReadLog kPromptLog{logf::Level::Error, "Failed to get cached prompts from Redis",
                                 "Failed to unmarshal cached prompts"};
const detail::ReadLog kResourceLog{logf::Level::Error, "Failed to get cached resources from Redis",
                                   "Failed to unmarshal cached resources"};
const detail::ReadLog kResourceTemplateLog{logf::Level::Error,
                                           "Failed to get cached resource templates from Redis",
                                           "Failed to unmarshal cached resource templates"};

// Drops the server's items from the shared lists (the tool list on `toolCtx`, also
// rewriting the remaining tools' own keys) and from every user's lists. Stops at
// `ErrServerRelisted`; other failures are logged and the next step still runs.
asio::awaitable<Error> dropAllItems(common::redis::Client& redis, const logf::Logger& logger,
                                    const KeyUpdate& update, const Context& toolCtx,
                                    const Context& ctx, const std::string& name) {
  auto err = co_await dropServerItems<model::Tool>(
      logger, update, toolCtx, std::string(detail::kToolListKey), name, kToolLog,
      [](const std::vector<model::Tool>& tools, common::redis::Pipeline& writes) {
        for (const auto& t : tools) {
          writes.Set(detail::Key(detail::kToolKeyPrefix, t.Name),
                     common::json::Marshal(model::ToJson(t)));
        }
      },
      [](const Error& e) { return Errorf("failed to cache tool list: {}", e); });
  if (common::Is(err, ErrServerRelisted)) co_return err;
  if (err) {
    logger.Warn("Failed to remove tools for server",
                {logf::String("server_name", name), logf::Err(err)});
  }

  err = co_await dropServerItems<model::Prompt>(
      logger, update, ctx, std::string(detail::kPromptListKey), name, kPromptLog, {}, {});
  if (common::Is(err, ErrServerRelisted)) co_return err;
  if (err) {
    logger.Warn("Failed to remove prompts for server",
                {logf::String("server_name", name), logf::Err(err)});
  }

  err = co_await dropServerItems<model::Resource>(
      logger, update, ctx, std::string(detail::kResourceListKey), name, kResourceLog, {}, {});
  if (common::Is(err, ErrServerRelisted)) co_return err;
  if (err) {
    logger.Warn("Failed to remove resources for server",
                {logf::String("server_name", name), logf::Err(err)});
  }

  err = co_await dropServerItems<model::ResourceTemplate>(
      logger, update, ctx, std::string(detail::kResourceTemplateListKey), name,
      kResourceTemplateLog, {}, {});
  if (common::Is(err, ErrServerRelisted)) co_return err;
  if (err) {
    logger.Warn("Failed to remove resource templates for server",
                {logf::String("server_name", name), logf::Err(err)});
  }

  co_return co_await stripUserCaches(redis, logger, update, ctx, name);
}

// A removal step that deletes `key`.
detail::PlanFn Delete(const std::string& key) {
  return [key](const common::Result<std::string>&, common::redis::Pipeline& writes) -> Error {
    writes.Del({key});
    return {};
  };
}

}  // namespace

ServerRemoval::ServerRemoval(CacheManager& cache, std::shared_ptr<common::redis::Client> redis,
                             logf::Logger logger)
    : cache_(cache), redis_(std::move(redis)), logger_(std::move(logger)) {}

asio::awaitable<Error> ServerRemoval::RemoveServer(const Context& ctx,
                                                   std::string_view serverName) {
  const Context bg = ctx.WithoutCancel();
  const std::string name(serverName);

  // An empty (or missing, or unreadable) list means there is nothing to remove.
  if ((co_await cache_.ServerList(bg)).empty()) co_return Error();

  std::vector<ServerStartedEvent> cached;
  auto err = co_await cache_.UpdateServerList(bg, [&](std::vector<ServerStartedEvent>& servers) {
    cached = servers;
    if (servers.empty()) return false;
    std::erase_if(servers, [&](const ServerStartedEvent& s) { return s.Name == name; });
    return true;
  });
  if (err) co_return Errorf("failed to remove server from cache: {}", err);
  if (cached.empty()) co_return Error();  // emptied by another writer meanwhile

  auto deleted = co_await redis_->Del(bg, {detail::Key(detail::kServerKeyPrefix, name)});
  if (!deleted.ok()) {
    logger_.Warn("error while deleting server from cache", {logf::Err(deleted.error())});
  }

  (void)co_await dropAllItems(*redis_, logger_, PlainUpdate(*redis_), ctx, bg, name);

  auto first = std::find_if(cached.begin(), cached.end(),
                            [&](const ServerStartedEvent& s) { return s.Name == name; });
  if (first != cached.end()) {
    const std::string id = first->ID;
    if (auto e = co_await cache_.RemoveTemplate(bg, id)) {
      logger_.Warn(
          "Failed to remove template cache for server",
          {logf::String("server_id", id), logf::String("server_name", name), logf::Err(e)});
    } else {
      logger_.Debug("Removed template cache for server",
                    {logf::String("server_id", id), logf::String("server_name", name)});
    }
  }

  logger_.Info("Cascade deleted items for removed server", {logf::String("server_name", name)});
  co_return Error();
}

asio::awaitable<void> ServerRemoval::StripUserItems(const Context& ctx,
                                                    std::string_view serverName) {
  (void)co_await stripUserCaches(*redis_, logger_, PlainUpdate(*redis_), ctx.WithoutCancel(),
                                 std::string(serverName));
}

asio::awaitable<Error> ServerRemoval::RemoveUnlistedTemplate(const Context& ctx,
                                                             std::string_view serverName,
                                                             std::string_view serverID) {
  const std::string key = detail::Key(detail::kTemplatePrefix, serverID);
  const KeyUpdate update = UpdateWhileUnlisted(*redis_, std::string(serverName));
  co_return co_await update(ctx.WithoutCancel(), key, Delete(key), {});
}

asio::awaitable<Error> ServerRemoval::RemoveUnlistedServer(const Context& ctx,
                                                           std::string_view serverName) {
  const Context bg = ctx.WithoutCancel();
  const std::string name(serverName);
  const KeyUpdate update = UpdateWhileUnlisted(*redis_, name);
  const std::string key = detail::Key(detail::kServerKeyPrefix, name);

  // The first step also tells whether the list can be read at all; nothing after it can be
  // right when it cannot.
  if (auto err = co_await update(bg, key, Delete(key), {})) co_return err;
  if (auto err = co_await dropAllItems(*redis_, logger_, update, bg, bg, name)) co_return err;

  logger_.Info("Cascade deleted items for removed server", {logf::String("server_name", name)});
  co_return Error();
}

}  // namespace quorvex::proxy::service
