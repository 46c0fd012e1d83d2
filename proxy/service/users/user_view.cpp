/*
 * Answers what one caller may see of the registry: items, servers and the caller's own profile.
 * The item lists share one path: the user comes from the context, one registry view is read,
 * `Visible` filters the group items and adds the user's own, and `Records` flattens the result for
 * a response. Until then group items stay in a shared read-only snapshot and are picked by index.
 * The server list also needs a Vault login, over which it reads the caller's secrets side by side
 * to mark the servers that have all they require.
 */
#include "proxy/service/users/user_view.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <set>
#include <utility>

#include "common/auth/user_context.hpp"
#include "proxy/service/registry/server_access.hpp"
#include "proxy/service/upstream/user_vault.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;
using common::auth::User;

namespace {

// The key under which a user item duplicates a group item.
std::pair<std::string_view, std::string_view> ItemKey(const model::Tool& t) {
  // The server is part of the key, so tools of the same name on two servers are not duplicates.
  // The views borrow the item's strings and hold only while the item stays in place.
  return {t.Name, t.ServerName};
}
std::pair<std::string_view, std::string_view> ItemKey(const model::Prompt& p) {
  return {p.Name, p.ServerName};
}
std::pair<std::string_view, std::string_view> ItemKey(const model::Resource& r) {
  return {r.URI, r.ServerName};
}
std::pair<std::string_view, std::string_view> ItemKey(const model::ResourceTemplate& t) {
  return {t.URITemplate, t.ServerName};
}

common::Result<User> CallerOf(const Context& ctx) {
  auto user = common::auth::UserFromContext(ctx);
  if (!user) return common::Errorf("user context not found: {}", user.error());
  return user;
}

// The group items of `shared` the user may see (a server judged once for all its items by
// `SharedItemsVisible`), then the user's own items of cached, switched-on servers that no group
// item already lists. A user without groups keeps no group item, and the list still reads as
// present.
template <class T>
VisibleItems<T> Visible(const RegistryView& view, const User& user,
                        std::shared_ptr<const ItemSnapshot<T>> shared,
                        std::optional<std::vector<T>> own) {
  VisibleItems<T> out;
  // `SharedKept` holds indexes into this snapshot, so the result keeps the snapshot itself alive
  // along with them.
  out.Shared = std::move(shared);
  const auto& servers = *view.Servers;
  if (out.Shared->Found) {
    out.Present = true;
    if (!out.Shared->Items.empty() && !user.Groups.empty()) {
      // One flag per distinct server name; `ServerOf` maps an item to its flag. With names {a, b},
      // `ServerOf` {0, 1, 0} and only a visible, `show` is {1, 0} and `SharedKept` becomes {0, 2}.
      std::vector<char> show(out.Shared->ServerNames.size());
      for (std::size_t i = 0; i < show.size(); ++i) {
        // A name the registry no longer knows gives null here, which is why the enabled check is
        // guarded before `server->ID` is read.
        const auto* server = servers.Find(out.Shared->ServerNames[i]);
        show[i] =
            SharedItemsVisible(server, server && view.IsServerEnabled(server->ID), user.Groups);
      }
      for (std::size_t i = 0; i < out.Shared->Items.size(); ++i) {
        if (show[out.Shared->ServerOf[i]]) out.SharedKept.push_back(i);
      }
      // The answer's established form: nothing kept of a non-empty list reads as absent.
      out.Present = !out.SharedKept.empty();
    }
  }
  if (!own) return out;

  // Only kept group items count as listed: a group item hidden from the user does not suppress the
  // user's own item with the same key. The keys point into the snapshot, so moving items out of
  // `own` below does not disturb them.
  std::set<std::pair<std::string_view, std::string_view>> listed;
  for (auto i : out.SharedKept) listed.insert(ItemKey(out.Shared->Items[i]));
  for (auto& item : *own) {
    const auto* server = servers.Find(item.ServerName);
    if (!server || !view.IsServerEnabled(server->ID) || listed.contains(ItemKey(item))) continue;
    // One own item is enough to make the list present again after every group item was filtered
    // out.
    out.Present = true;
    out.Own.push_back(std::move(item));
  }
  return out;
}

// Group items come first, in snapshot order, then the user's own. They are copied because the
// snapshot is const and shared, so callers may change the returned records freely.
template <class T>
std::vector<T> Records(const VisibleItems<T>& visible) {
  std::vector<T> items;
  items.reserve(visible.SharedKept.size() + visible.Own.size());
  for (auto i : visible.SharedKept) items.push_back(visible.Shared->Items[i]);
  items.insert(items.end(), visible.Own.begin(), visible.Own.end());
  return items;
}

// One secret read of the servers answer.
struct SecretResult {
  std::string ServerID;
  // Set when the read succeeded; otherwise `Err` says why it is missing.
  std::optional<common::vault::SecretData> Data;
  common::Error Err;
};

// The parameters are taken by value because the coroutine runs after the call that creates it;
// references to the caller's temporaries could dangle by then.
asio::awaitable<SecretResult> ReadSecrets(std::shared_ptr<common::vault::Client> client,
                                          Context ctx, std::string entityID, std::string serverID) {
  // The ID is copied into the result first, as the next line moves `serverID` away.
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
  // The call inside `decltype` is never evaluated, so it starts no read; it only names the
  // operation type that the vector needs.
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, ReadSecrets(client, ctx, entityID, ""), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(serverIDs.size());
  for (const auto& id : serverIDs) {
    // `deferred` only packages the read. Nothing runs until the group below is awaited, which then
    // starts them all together.
    ops.push_back(asio::co_spawn(ex, ReadSecrets(client, ctx, entityID, id), asio::deferred));
  }
  // `wait_for_all` lets every read finish, so one failure does not cancel the others.
  auto [order, failures, results] =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Delivered in the order the reads finished.
  std::vector<SecretResult> out;
  out.reserve(order.size());
  // `order` holds positions in `serverIDs`: {2, 0, 1} means the third server's read finished
  // first. `failures` and `results` are indexed by position, not by finishing order.
  for (auto i : order) {
    // An exception that escaped the read, unlike a Vault error, which arrives inside the result.
    // The ID is filled in from `serverIDs` because the result carries none in this case.
    if (failures[i]) {
      out.push_back({serverIDs[i], std::nullopt, common::NewError("secret read failed")});
    } else {
      out.push_back(std::move(results[i]));
    }
  }
  co_return out;
}

}  // namespace

UserView::UserView(std::shared_ptr<CacheManager> cache, common::logger::Logger logger,
                   std::shared_ptr<common::vault::Client> vaultClient)
    : cache_(std::move(cache)), logger_(std::move(logger)), vaultClient_(std::move(vaultClient)) {}

asio::awaitable<common::Result<model::UserProfile>> UserView::UserProfile(const Context& ctx) {
  auto user = CallerOf(ctx);
  if (!user) {
    logger_.Error("No user context found", {logf::Err(user.error())});
    co_return user.error();
  }
  // Filled from the request's user context alone, without a registry or Vault read.
  model::UserProfile p;
  p.ID = user->ID;
  p.Username = user->Username;
  p.Email = user->Email;
  p.Groups = user->Groups;
  p.Roles = user->Roles;
  co_return p;
}

asio::awaitable<common::Result<VisibleItems<model::Tool>>> UserView::VisibleTools(
    const Context& ctx, const RegistryView* read) {
  auto user = CallerOf(ctx);
  if (!user) co_return user.error();
  // A `read` passed in saves a registry read, but it must be this user's and hold the servers and
  // tools, which `Visible` dereferences. It is copied, so moving `UserTools` out below leaves the
  // caller's view intact.
  auto view = read ? *read : co_await cache_->View(ctx, ListView(user->ID, true, false, false));
  if (view.Err) co_return common::Errorf("failed to read the registry: {}", view.Err);
  co_return Visible(view, *user, view.Tools, std::move(view.UserTools));
}

asio::awaitable<common::Result<VisibleItems<model::Prompt>>> UserView::VisiblePrompts(
    const Context& ctx, const RegistryView* read) {
  auto user = CallerOf(ctx);
  if (!user) co_return user.error();
  auto view = read ? *read : co_await cache_->View(ctx, ListView(user->ID, false, true, false));
  if (view.Err) co_return common::Errorf("failed to read the registry: {}", view.Err);
  co_return Visible(view, *user, view.Prompts, std::move(view.UserPrompts));
}

asio::awaitable<common::Result<VisibleItems<model::Resource>>> UserView::VisibleResources(
    const Context& ctx, const RegistryView* read) {
  auto user = CallerOf(ctx);
  if (!user) co_return user.error();
  auto view = read ? *read : co_await cache_->View(ctx, ListView(user->ID, false, false, true));
  if (view.Err) co_return common::Errorf("failed to read the registry: {}", view.Err);
  co_return Visible(view, *user, view.Resources, std::move(view.UserResources));
}

asio::awaitable<common::Result<VisibleItems<model::ResourceTemplate>>>
UserView::VisibleResourceTemplates(const Context& ctx, const RegistryView* read) {
  auto user = CallerOf(ctx);
  if (!user) co_return user.error();
  auto view =
      read ? *read : co_await cache_->View(ctx, ListView(user->ID, false, false, false, true));
  if (view.Err) co_return common::Errorf("failed to read the registry: {}", view.Err);
  co_return Visible(view, *user, view.ResourceTemplates, std::move(view.UserResourceTemplates));
}

asio::awaitable<common::Result<model::ToolsListResponse>> UserView::UserTools(const Context& ctx) {
  auto user = CallerOf(ctx);
  if (!user) co_return user.error();
  // The view is read here instead of through `VisibleTools` because its servers are needed again
  // after the filtering.
  auto view = co_await cache_->View(ctx, ListView(user->ID, true, false, false));
  if (view.Err) co_return common::Errorf("failed to read the registry: {}", view.Err);
  auto visible = Visible(view, *user, view.Tools, std::move(view.UserTools));
  // Each tool carries its server's identity and secret needs as the registry holds them now.
  std::vector<model::Tool> tools = Records(visible);
  for (auto& tool : tools) {
    // A tool whose server is not found keeps the values it was stored with.
    if (const auto* server = view.Servers->Find(tool.ServerName)) {
      tool.ServerID = server->ID;
      tool.RequiresSecrets = server->RequiresSecrets;
      tool.SecretsRequiredFor = server->SecretsRequiredFor;
    }
  }
  model::ToolsListResponse r;
  // Counted before the vector is moved into the response.
  r.Total = static_cast<std::int64_t>(tools.size());
  r.Tools = std::move(tools);
  co_return r;
}

asio::awaitable<common::Result<model::PromptsListResponse>> UserView::UserPrompts(
    const Context& ctx) {
  auto visible = co_await VisiblePrompts(ctx);
  if (!visible) co_return visible.error();
  model::PromptsListResponse r;
  // An absent list stays unset, while a present but empty one is answered as an empty list;
  // `Total` is 0 for both. A user without groups gets the empty list when group prompts exist, a
  // user whose groups allow none of them gets the unset one.
  if (visible->Present) r.Prompts = Records(*visible);
  r.Total = r.Prompts ? static_cast<std::int64_t>(r.Prompts->size()) : 0;
  co_return r;
}

asio::awaitable<common::Result<model::ResourcesListResponse>> UserView::UserResources(
    const Context& ctx) {
  auto visible = co_await VisibleResources(ctx);
  if (!visible) co_return visible.error();
  model::ResourcesListResponse r;
  // Unset and empty are kept apart here in the same way as for prompts.
  if (visible->Present) r.Resources = Records(*visible);
  r.Total = r.Resources ? static_cast<std::int64_t>(r.Resources->size()) : 0;
  co_return r;
}

asio::awaitable<common::Result<std::vector<model::ServerStartedEvent>>> UserView::UserServers(
    const Context& ctx) {
  auto user = CallerOf(ctx);
  if (!user) {
    logger_.Error("No user context found", {logf::Err(user.error())});
    co_return user.error();
  }
  ViewRequest want;
  want.Servers = true;
  // The preferences are what `IsServerEnabled` is asked about below; no item lists are requested.
  want.Preferences = true;
  want.UserID = user->ID;
  auto view = co_await cache_->View(ctx, want);
  if (view.Err) co_return common::Errorf("failed to read the registry: {}", view.Err);
  // A copy, because the loop below changes the servers and moves them out, and the view's own list
  // must stay as it is.
  std::vector<model::ServerStartedEvent> cached = view.Servers->Servers;
  std::vector<model::ServerStartedEvent> answer;
  if (cached.empty()) co_return answer;

  // Logged in before the servers are filtered, so a failed login fails the whole answer, even if
  // no server turns out to need secrets.
  auto vault = co_await upstream::LoginOverShared(ctx, vaultClient_, &logger_);
  if (!vault) co_return vault.error();

  // Positions in `answer`, not pointers, since `answer` may reallocate as it grows. The size
  // before the push is the new server's position: if A needs no secrets, B is not allowed and C
  // needs some, `answer` is {A, C} and this is {1}.
  std::vector<std::size_t> needSecrets;
  for (auto& server : cached) {
    if (!MayUseServer(server, user->Groups)) continue;
    // A switched-off server is still listed, with `Enabled` false.
    server.Enabled = view.IsServerEnabled(server.ID);
    if (server.RequiresSecrets) needSecrets.push_back(answer.size());
    answer.push_back(std::move(server));
  }
  if (needSecrets.empty()) co_return answer;

  std::vector<std::string> ids;
  for (auto i : needSecrets) ids.push_back(answer[i].ID);
  // Keyed by server ID because the results come back in finishing order, not in the order of
  // `ids`.
  std::map<std::string, SecretResult, std::less<>> secrets;
  for (auto& r : co_await ReadAllSecrets(vault->Client, ctx, vault->EntityID, ids)) {
    // A failed read costs only that server its completeness: it is stored without `Data`, and the
    // rest of the answer goes on.
    if (r.Err) {
      logger_.Warn("Failed to get user secrets from Vault",
                   {logf::String("entity_id", vault->EntityID),
                    logf::String("server_id", r.ServerID), logf::Err(r.Err)});
    }
    // Copied first, since the original ID lives in `r`, which is moved in the same call.
    auto id = r.ServerID;
    secrets.insert_or_assign(std::move(id), std::move(r));
  }

  for (auto i : needSecrets) {
    auto& server = answer[i];
    // Stays false when the template is missing or the secrets could not be read.
    bool complete = false;
    auto tmpl = co_await cache_->Template(ctx, server.ID);
    auto found = secrets.find(server.ID);
    if (tmpl && found != secrets.end() && found->second.Data) {
      const auto& data = found->second.Data->Data;
      server.ConfiguredAdapters = CacheManager::ConfiguredAdapters(tmpl, data);
      complete = true;
      // Without adapters, every required secret must be stored.
      if (server.ConfiguredAdapters.empty()) {
        for (const auto& secret : tmpl->Secrets) {
          // Only the key's presence counts, not its value. With A and B required and C optional,
          // stored {A, C} is incomplete because of B, while {A, B} is complete. The first missing
          // secret ends the check, so only that one is logged.
          if (secret.Required && !data.contains(secret.Name)) {
            logger_.Debug("Missing required secret", {logf::String("server_id", server.ID),
                                                      logf::String("secret", secret.Name)});
            complete = false;
            break;
          }
        }
      }
    }
    server.HasRequiredSecrets = complete;
  }
  co_return answer;
}

}  // namespace quorvex::proxy::service
