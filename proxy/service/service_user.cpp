// The caller's own view of the registry: profile, visible items and usable servers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>
#include <utility>

#include "common/auth/user_context.hpp"
#include "proxy/service/service.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;
using common::auth::User;

namespace {

// The key under which a user item duplicates a group item.
std::pair<std::string, std::string> ItemKey(const model::Tool& t) {
  return {t.Name, t.ServerName};
}
std::pair<std::string, std::string> ItemKey(const model::Prompt& p) {
  return {p.Name, p.ServerName};
}
// Resources are told apart by URI, so two of one server that share a name but differ in URI are
// both listed.
std::pair<std::string, std::string> ItemKey(const model::Resource& r) {
  return {r.URI, r.ServerName};
}

// Gives the methods below one way to find the caller; without a user in the context they return
// this error before reading the cache or Vault.
common::Result<User> CallerOf(const Context& ctx) {
  auto user = common::auth::UserFromContext(ctx);
  if (!user) return common::Errorf("user context not found: {}", user.error());
  return user;
}

// The group items of `shared`, then the user's own items of switched-on servers that no group
// item already lists. Absent (written as null) when the shared list is missing, or when the
// filter kept nothing of a non-empty shared list, and no own item is added: the answer's
// established form.
template <class T>
asio::awaitable<std::optional<std::vector<T>>> VisibleItems(CacheManager& cache, const Context& ctx,
                                                            const User& user,
                                                            std::optional<std::vector<T>> shared,
                                                            std::optional<std::vector<T>> own) {
  // Absent and empty are different answers, so the optional is filled only where a list is really
  // meant.
  std::optional<std::vector<T>> items;
  if (shared) {
    // An empty shared list, or a user without groups, gives an empty list rather than an absent
    // one, and the filter is not run.
    if (shared->empty() || user.Groups.empty()) {
      items.emplace();
    } else {
      auto kept = co_await filterItems<T>(
          cache, *shared, user.Groups, [](const T& i) { return i.ServerName; }, user.ID);
      if (!kept.empty()) items = std::move(kept);
    }
  }
  if (!own) co_return items;

  // Holds the group items' keys only. If the group list has tool t of server s, the user's own t
  // of s is skipped, while t of another server is kept.
  std::set<std::pair<std::string, std::string>> listed;
  if (items) {
    for (const auto& i : *items) listed.insert(ItemKey(i));
  }
  // Whether the user may use a server, by name; items of one server share the verdict.
  std::map<std::string, bool, std::less<>> usable;
  for (auto& item : *own) {
    auto it = usable.find(item.ServerName);
    if (it == usable.end()) {
      // Stays false when the server isn't in the cache, so own items of a server that has gone are
      // left out.
      bool ok = false;
      if (auto server = co_await cache.Server(ctx, item.ServerName)) {
        ok = co_await cache.IsServerEnabled(ctx, user.ID, server->ID);
      }
      it = usable.emplace(item.ServerName, ok).first;
    }
    if (!it->second || listed.contains(ItemKey(item))) continue;
    // The first own item to pass turns an absent list into a present one; if none passes, it stays
    // absent.
    if (!items) items.emplace();
    items->push_back(std::move(item));
  }
  co_return items;
}

// One secret read of the servers answer.
struct SecretResult {
  std::string ServerID;
  std::optional<common::vault::SecretData> Data;
  common::Error Err;
};

// Takes its arguments by value, so each spawned read owns what it uses however the caller's
// variables change. A failed read is returned inside the result, which keeps the server's ID
// beside its error.
asio::awaitable<SecretResult> ReadSecrets(std::shared_ptr<common::vault::Client> client,
                                          Context ctx, std::string entityID, std::string serverID) {
  // Copies the ID before the next statement moves it away.
  SecretResult r{serverID, std::nullopt, {}};
  auto data = co_await client->SecretsForUser(ctx, {std::move(entityID), std::move(serverID)});
  if (data) {
    r.Data = std::move(*data);
  } else {
    r.Err = data.error();
  }
  co_return r;
}

// The secrets of every server in `serverIDs`, read side by side over one logged-in client.
asio::awaitable<std::vector<SecretResult>> ReadAllSecrets(
    std::shared_ptr<common::vault::Client> client, const Context& ctx, const std::string& entityID,
    const std::vector<std::string>& serverIDs) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, ReadSecrets(client, ctx, entityID, ""), asio::deferred));
  // Deferred operations do nothing until they are launched, so the reads start together when the
  // group is awaited, not one by one as they are added.
  std::vector<Op> ops;
  ops.reserve(serverIDs.size());
  for (const auto& id : serverIDs) {
    ops.push_back(asio::co_spawn(ex, ReadSecrets(client, ctx, entityID, id), asio::deferred));
  }
  auto [order, failures, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Delivered in the order the reads finished.
  std::vector<SecretResult> out;
  out.reserve(order.size());
  // `order` holds input positions, while `failures` and `results` are indexed by those positions.
  // With order 2, 0, 1 the third server's result comes out first, still paired with its own ID. A
  // read that threw becomes an error entry and the others survive.
  for (auto i : order) {
    if (failures[i]) {
      out.push_back({serverIDs[i], std::nullopt, common::NewError("secret read failed")});
    } else {
      out.push_back(std::move(results[i]));
    }
  }
  co_return out;
}

}  // namespace

// Filled from the user in the context alone, with no cache or Vault read.
asio::awaitable<common::Result<model::UserProfile>> ProxyService::UserProfile(const Context& ctx) {
  auto user = CallerOf(ctx);
  if (!user) {
    logger_.Error("No user context found", {logf::Err(user.error())});
    co_return user.error();
  }
  model::UserProfile p;
  p.ID = user->ID;
  p.Username = user->Username;
  p.Email = user->Email;
  p.Groups = user->Groups;
  p.Roles = user->Roles;
  co_return p;
}

asio::awaitable<common::Result<model::ToolsListResponse>> ProxyService::UserTools(
    const Context& ctx) {
  auto user = CallerOf(ctx);
  if (!user) co_return user.error();
  auto combined = co_await VisibleItems(*cache_, ctx, *user, co_await cache_->Tools(ctx),
                                        co_await cache_->UserTools(ctx, user->ID));
  // Each tool carries its server's identity and secret needs as the registry holds them now; a
  // tool whose server has gone is dropped.
  std::vector<model::Tool> tools;
  // Remembers misses as well as hits, so many tools of one server cost a single lookup even when
  // that server is gone.
  std::map<std::string, std::optional<model::ServerStartedEvent>, std::less<>> servers;
  // An absent list is treated as empty here, so tools, unlike prompts and resources, are answered
  // with a list in either case. `value_or` yields a separate vector, whose elements can be moved
  // out.
  for (auto& tool : combined.value_or(std::vector<model::Tool>{})) {
    auto it = servers.find(tool.ServerName);
    if (it == servers.end()) {
      it = servers.emplace(tool.ServerName, co_await cache_->Server(ctx, tool.ServerName)).first;
    }
    if (!it->second) continue;
    tool.ServerID = it->second->ID;
    tool.RequiresSecrets = it->second->RequiresSecrets;
    tool.SecretsRequiredFor = it->second->SecretsRequiredFor;
    tools.push_back(std::move(tool));
  }
  model::ToolsListResponse r;
  // Counted after tools without a server were dropped, and before the vector is moved into the
  // answer.
  r.Total = static_cast<std::int64_t>(tools.size());
  r.Tools = std::move(tools);
  co_return r;
}

asio::awaitable<common::Result<model::PromptsListResponse>> ProxyService::UserPrompts(
    const Context& ctx) {
  auto user = CallerOf(ctx);
  if (!user) co_return user.error();
  model::PromptsListResponse r;
  r.Prompts = co_await VisibleItems(*cache_, ctx, *user, co_await cache_->Prompts(ctx),
                                    co_await cache_->UserPrompts(ctx, user->ID));
  // An absent list keeps its absent form in the answer and counts as 0.
  r.Total = r.Prompts ? static_cast<std::int64_t>(r.Prompts->size()) : 0;
  co_return r;
}

asio::awaitable<common::Result<model::ResourcesListResponse>> ProxyService::UserResources(
    const Context& ctx) {
  auto user = CallerOf(ctx);
  if (!user) co_return user.error();
  model::ResourcesListResponse r;
  r.Resources = co_await VisibleItems(*cache_, ctx, *user, co_await cache_->Resources(ctx),
                                      co_await cache_->UserResources(ctx, user->ID));
  r.Total = r.Resources ? static_cast<std::int64_t>(r.Resources->size()) : 0;
  co_return r;
}

// Works in two passes: the first picks the servers the caller may see and notes which need
// secrets, the second fills in their secret status after all secret reads have finished. Reading
// in between, rather than per server, lets the Vault requests run side by side.
asio::awaitable<common::Result<std::vector<model::ServerStartedEvent>>> ProxyService::UserServers(
    const Context& ctx) {
  auto user = CallerOf(ctx);
  if (!user) {
    logger_.Error("No user context found", {logf::Err(user.error())});
    co_return user.error();
  }
  auto cached = co_await cache_->ServerList(ctx);
  std::vector<model::ServerStartedEvent> answer;
  // Returns before Vault is contacted, as there is nothing to check secrets for.
  if (cached.empty()) co_return answer;

  auto vault = co_await userVault(ctx);
  if (!vault) co_return vault.error();

  // Positions in `answer` rather than pointers, because `push_back` may move the elements to new
  // storage.
  std::vector<std::size_t> needSecrets;
  for (auto& server : cached) {
    // A server without groups is open to every caller; one with groups needs at least one in
    // common with the user.
    if (!server.Groups.empty() && !SharesGroup(server.Groups, user->Groups)) continue;
    // A switched-off server stays in the answer, marked as not enabled, so the caller can still
    // see it.
    server.Enabled = co_await cache_->IsServerEnabled(ctx, user->ID, server.ID);
    if (server.RequiresSecrets) needSecrets.push_back(answer.size());
    answer.push_back(std::move(server));
  }
  if (needSecrets.empty()) co_return answer;

  std::vector<std::string> ids;
  for (auto i : needSecrets) ids.push_back(answer[i].ID);
  std::map<std::string, SecretResult, std::less<>> secrets;
  for (auto& r : co_await ReadAllSecrets(vault->Client, ctx, vault->EntityID, ids)) {
    // A failed read is only logged. Its entry is still stored, without data, and the server ends
    // up marked as lacking its secrets.
    if (r.Err) {
      logger_.Warn("Failed to get user secrets from Vault",
                   {logf::String("entity_id", vault->EntityID),
                    logf::String("server_id", r.ServerID), logf::Err(r.Err)});
    }
    // The key is copied out first, since `r` is then moved whole into the map.
    auto id = r.ServerID;
    secrets.insert_or_assign(std::move(id), std::move(r));
  }

  for (auto i : needSecrets) {
    auto& server = answer[i];
    // Stays false unless both the template and the user's secret data are found.
    bool complete = false;
    auto tmpl = co_await cache_->Template(ctx, server.ID);
    auto found = secrets.find(server.ID);
    if (tmpl && found != secrets.end() && found->second.Data) {
      const auto& data = found->second.Data->Data;
      server.ConfiguredAdapters = CacheManager::ConfiguredAdapters(tmpl, data);
      // One configured adapter is enough. If K belongs to adapter a and T to adapter b, both
      // required, storing K alone gives [a] and leaves this true. If neither names an adapter, the
      // list is empty and the loop below finds T missing.
      complete = true;
      // Without adapters, every required secret must be stored.
      if (server.ConfiguredAdapters.empty()) {
        for (const auto& spec : tmpl->Secrets) {
          if (spec.Required && !data.contains(spec.Name)) {
            logger_.Debug("Missing required secret", {logf::String("server_id", server.ID),
                                                      logf::String("secret", spec.Name)});
            complete = false;
            break;
          }
        }
      }
    }
    // Set only for servers that require secrets; the others keep the value they had in the cached
    // list.
    server.HasRequiredSecrets = complete;
  }
  co_return answer;
}

}  // namespace quorvex::proxy::service
