/*
 * Keeps two small JSON records in Redis, a user's switched-off servers and the adapters chosen for
 * one user and server, and works out from a secret template which adapters have stored secrets.
 * Reading and switching both decode the first record through `PreferencesFrom`, so a key that was
 * never written means no server is switched off. `SetServerEnabled` changes that record inside a
 * watched update, while `SetPreferredAdapters` simply overwrites its own. `ConfiguredAdapters`
 * touches no storage and works from its arguments alone.
 */
#include "proxy/service/registry/user_preferences.hpp"

#include <algorithm>

#include "common/json/decode.hpp"
#include "common/json/json.hpp"
#include "proxy/service/registry/cache_store.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;
using common::Error;
using common::Errorf;

namespace {

// User u1 and server s1 give "adapters:u1:s1". Reader and writer both build the key here; changing
// its form would leave lists already stored unread.
std::string AdaptersKey(std::string_view userID, std::string_view serverID) {
  std::string k = "adapters:";
  k.append(userID).append(":").append(serverID);
  return k;
}

// The preferences from a GET answer: a missing key is the empty map.
common::Result<model::UserServerPreferences> PreferencesFrom(
    const common::Result<std::string>& raw) {
  model::UserServerPreferences prefs;
  if (!raw.ok()) {
    if (common::Is(raw.error(), common::redis::ErrNil)) return prefs;
    // Other failures must stay errors: taken for an empty map inside `SetServerEnabled`, they
    // would let the write erase the user's earlier switches.
    return Errorf("failed to get user server preferences: {}", raw.error());
  }
  if (auto err = detail::DecodeJson(*raw, prefs)) {
    return Errorf("failed to unmarshal user server preferences: {}", err);
  }
  return prefs;
}

Error ReadStringList(const boost::json::value& v, std::vector<std::string>& out) {
  return common::json::ReadArray(
      v, "string", out, [](const boost::json::value& e, std::string& s) -> Error {
        // Only JSON strings pass; a number or null is refused rather than converted to text.
        if (!e.is_string()) {
          return common::NewError("invalid JSON: expected a list of strings");
        }
        s = std::string(e.get_string());
        return {};
      });
}

}  // namespace

UserPreferenceStore::UserPreferenceStore(std::shared_ptr<common::redis::Client> redis,
                                         common::logger::Logger logger)
    : redis_(std::move(redis)), logger_(std::move(logger)) {}

asio::awaitable<common::Result<model::UserServerPreferences>>
UserPreferenceStore::UserServerPreferences(const Context& ctx, std::string_view userID) {
  co_return PreferencesFrom(
      co_await redis_->Get(ctx, detail::Key(detail::kUserPrefsPrefix, userID)));
}

asio::awaitable<Error> UserPreferenceStore::SetServerEnabled(const Context& ctx,
                                                             std::string_view userID,
                                                             std::string_view serverID,
                                                             bool enabled) {
  // The lambda below captures these locals by reference, which holds because they live in this
  // coroutine's frame until `UpdateKey` has finished.
  const std::string key = detail::Key(detail::kUserPrefsPrefix, userID);
  const std::string server(serverID);
  // Watched, so that two switches flipped at once by the same user both stick.
  co_return co_await detail::UpdateKey(
      *redis_, ctx, key,
      [&](const common::Result<std::string>& current, common::redis::Pipeline& writes) -> Error {
        // Decodes the text handed to the callback, not one read earlier, so the change applies to
        // the watched value. A record that can't be decoded returns its error before any write is
        // queued.
        auto prefs = PreferencesFrom(current);
        if (!prefs.ok()) return prefs.error();
        if (enabled) {
          // With {s1: true} stored, enabling s1 leaves an empty map, and disabling s2 leaves both
          // entries. Repeating either call changes nothing.
          prefs->DisabledServers.erase(server);
        } else {
          prefs->DisabledServers[server] = true;
        }
        // Queued on the pipeline rather than sent through `redis_`, so that the write belongs to
        // the watched update.
        writes.Set(key, common::json::Marshal(model::ToJson(*prefs)));
        return {};
      });
}

asio::awaitable<bool> UserPreferenceStore::IsServerEnabled(const Context& ctx,
                                                           std::string_view userID,
                                                           std::string_view serverID) {
  auto prefs = co_await UserServerPreferences(ctx, userID);
  if (!prefs.ok()) {
    logger_.Warn("Failed to get user server preferences, defaulting to enabled",
                 {logf::String("user_id", userID), logf::String("server_id", serverID),
                  logf::Err(prefs.error())});
    co_return true;
  }
  auto it = prefs->DisabledServers.find(std::string(serverID));
  // A server is enabled with no entry or with an entry of false; only a stored true switches it
  // off.
  co_return it == prefs->DisabledServers.end() || !it->second;
}

asio::awaitable<common::Result<std::vector<std::string>>> UserPreferenceStore::PreferredAdapters(
    const Context& ctx, std::string_view userID, std::string_view serverID) {
  auto raw = co_await redis_->Get(ctx, AdaptersKey(userID, serverID));
  std::vector<std::string> adapters;
  if (!raw.ok()) {
    // A choice that was never saved is an empty list, not an error.
    if (common::Is(raw.error(), common::redis::ErrNil)) co_return adapters;
    co_return Errorf("failed to get preferred adapters from Redis: {}", raw.error());
  }
  auto v = common::json::Parse(*raw);
  // Bad JSON and JSON of the wrong shape end in the same error path; the list is read only once
  // the text has parsed.
  Error err = v.ok() ? ReadStringList(*v, adapters) : v.error();
  if (err) co_return Errorf("failed to unmarshal preferred adapters: {}", err);
  co_return adapters;
}

asio::awaitable<Error> UserPreferenceStore::SetPreferredAdapters(
    const Context& ctx, std::string_view userID, std::string_view serverID,
    const std::optional<std::vector<std::string>>& adapters) {
  const std::string text =
      adapters ? common::json::Marshal(common::json::StringArray(*adapters)) : "null";
  if (auto err = co_await redis_->Set(ctx, AdaptersKey(userID, serverID), text)) {
    co_return Errorf("failed to set preferred adapters in Redis: {}", err);
  }
  co_return Error();
}

std::vector<std::string> ConfiguredAdapters(
    const std::optional<common::vault::SecretTemplate>& tmpl,
    const std::optional<boost::json::object>& secretData) {
  std::vector<std::string> configured;
  if (!tmpl || !secretData) return configured;
  // Adapters in the template's order of first appearance, so answers are stable.
  std::vector<std::string> adapters;
  for (const auto& secret : tmpl->Secrets) {
    if (secret.Adapter.empty()) continue;
    if (std::find(adapters.begin(), adapters.end(), secret.Adapter) == adapters.end()) {
      adapters.push_back(secret.Adapter);
    }
  }
  for (const auto& adapter : adapters) {
    // One stored secret is enough, and only its name counts, so a null value still qualifies. With
    // secrets x for A, y for B and z for A in the template and only z stored, `adapters` is [A, B]
    // and the answer is [A].
    const bool has = std::any_of(tmpl->Secrets.begin(), tmpl->Secrets.end(), [&](const auto& s) {
      return s.Adapter == adapter && secretData->contains(s.Name);
    });
    if (has) configured.push_back(adapter);
  }
  return configured;
}

}  // namespace quorvex::proxy::service
