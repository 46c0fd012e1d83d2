#include "proxy/service/users/user_secret_store.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/runtime/io_pool.hpp"
#include "common/utils/backoff.hpp"
#include "proxy/service/upstream/user_vault.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;
using common::vault::SecretTemplate;
using common::vault::SecretValue;

const common::Error ErrSecretNotFound = common::NewError("secret not found");

namespace {

constexpr auto kStoreTimeout = std::chrono::seconds(5);
// Attempts of the read-merge-write of a record that concurrent stores keep changing.
constexpr int kStoreAttempts = 30;
constexpr std::string_view kItemTypes[] = {kKindTools, kKindPrompts, kKindResources,
                                           kKindResourceTemplates};

// The pause before another attempt of a store that lost the check-and-set to a concurrent one:
// random up to a ceiling that doubles per attempt (10 ms, 20 ms, ... at most 640 ms), so that a
// crowd of stores on one record spreads out instead of colliding again round after round.
common::Nanos StoreBackoff(int attempt) {
  using namespace std::chrono_literals;
  return common::Jitter(common::ExponentialBackoff(10ms, 2, attempt - 1, 640ms), 1, 0);
}

bool IsCheckAndSetMismatch(const common::Error& err) {
  return err && err.Message().find("check-and-set parameter did not match") != std::string::npos;
}

bool IsNotStored(const common::Error& err) {
  return err.Message().starts_with("secret not found at ");
}

// "[a b c]".
std::string Bracketed(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    out += keys[i];
  }
  return out + "]";
}

}  // namespace

UserSecretStore::UserSecretStore(std::shared_ptr<CacheManager> cache,
                                 std::shared_ptr<ItemManager> itemManager,
                                 common::logger::Logger logger,
                                 std::shared_ptr<common::vault::Client> vaultClient,
                                 std::shared_ptr<common::runtime::BackgroundTasks> tasks)
    : cache_(std::move(cache)),
      itemManager_(std::move(itemManager)),
      logger_(std::move(logger)),
      vaultClient_(std::move(vaultClient)),
      tasks_(std::move(tasks)) {}

asio::awaitable<common::Result<std::vector<SecretValue>>> UserSecretStore::StoreUserSecret(
    const Context& ctx, std::string serverID, std::vector<SecretValue> secrets,
    std::optional<SecretTemplate> tmpl) {
  auto vault = co_await upstream::LoginOverShared(ctx, vaultClient_, &logger_);
  if (!vault) co_return vault.error();
  if (!tmpl) co_return common::NewError("secret template is required for validation");

  boost::json::object valid;
  std::vector<std::string> invalid;
  for (const auto& s : secrets) {
    bool allowed = std::any_of(tmpl->Secrets.begin(), tmpl->Secrets.end(),
                               [&](const auto& named) { return named.Name == s.Key; });
    if (allowed) {
      valid[s.Key] = s.Value;
    } else {
      logger_.Warn("Secret key not allowed for this server",
                   {logf::String("server_id", serverID), logf::String("secret_key", s.Key)});
      invalid.push_back(s.Key);
    }
  }
  if (valid.empty()) {
    co_return common::Errorf("no valid secrets provided: invalid keys: {}", Bracketed(invalid));
  }

  // Read, merge and write back under check-and-set, so that a concurrent store of other keys
  // for the same record is never overwritten: a write that finds the record changed since the
  // read starts again after a random pause. The version written against is the one read; for a
  // record that is not there, 0 ("only if nothing is stored yet"); for a record whose newest
  // version was deleted, that version (Vault refuses 0 for it, which would lock the user out).
  // A record that could not be read is written with 0 too, which keeps it from being replaced
  // by the new keys alone; that write is not tried again.
  const auto path = common::vault::UserServerPath(vault->EntityID, serverID);
  const bool versioned = vaultClient_->Config().SecretEngine.Version == 2;
  common::Error err;
  for (int attempt = 1; attempt <= kStoreAttempts; ++attempt) {
    boost::json::object merged;
    std::int64_t version = 0;
    bool seen = true;
    auto existing = co_await vault->Client->Secret(ctx, path);
    if (existing) {
      merged = std::move(existing->Data);
      version = existing->Version;
    } else if (const auto* deleted =
                   common::As<common::vault::DeletedSecretError>(existing.error())) {
      version = deleted->Version();
    } else {
      seen = IsNotStored(existing.error());
    }
    for (const auto& kv : valid) merged[kv.key()] = kv.value();
    err = co_await vault->Client->PutSecret(ctx.WithTimeout(kStoreTimeout), path, std::move(merged),
                                            versioned ? std::optional(version) : std::nullopt);
    if (!seen || !IsCheckAndSetMismatch(err) || attempt == kStoreAttempts) break;
    if (auto e = co_await common::runtime::SleepFor(ctx, StoreBackoff(attempt))) {
      err = e;
      break;
    }
  }
  if (err) {
    logger_.Error(
        "Failed to store user secrets",
        {logf::String("server_id", serverID),
         logf::Int("secret_count", static_cast<std::int64_t>(valid.size())), logf::Err(err)});
    co_return common::Errorf("failed to store secrets: {}", err);
  }
  co_return secrets;
}

asio::awaitable<common::Result<std::vector<SecretValue>>> UserSecretStore::UserSecrets(
    const Context& ctx, std::string serverID) {
  auto vault = co_await upstream::LoginOverShared(ctx, vaultClient_, &logger_);
  if (!vault) co_return vault.error();
  auto record =
      co_await vault->Client->Secret(ctx, common::vault::UserServerPath(vault->EntityID, serverID));
  if (!record) {
    if (record.error().Message().find("secret not found") != std::string::npos) {
      co_return ErrSecretNotFound;
    }
    logger_.Error("Failed to get user secrets",
                  {logf::String("entity_id", vault->EntityID), logf::String("server_id", serverID),
                   logf::Err(record.error())});
    co_return common::Errorf("failed to get secrets: {}", record.error());
  }
  // Names only: the values never leave the proxy.
  std::vector<SecretValue> names;
  for (const auto& kv : record->Data) {
    if (kv.value().is_string()) names.push_back({std::string(kv.key()), "", "unknown"});
  }
  co_return names;
}

asio::awaitable<common::Error> UserSecretStore::DiscoveryWithTemplate(
    const Context& ctx, std::string userID, std::string serverID,
    std::optional<SecretTemplate> tmpl) {
  if (!tmpl) {
    logger_.Warn("No secret templates available for discovery",
                 {logf::String("server_id", serverID)});
    co_return common::NewError("no secret templates available for discovery");
  }
  std::optional<model::ServerStartedEvent> server;
  for (auto& s : co_await cache_->ServerList(ctx)) {
    if (s.ID == serverID) {
      server = std::move(s);
      break;
    }
  }
  if (!server) {
    logger_.Warn("Server not found in cache for discovery trigger",
                 {logf::String("server_id", serverID)});
    co_return common::Errorf("server not found: {}", serverID);
  }
  if (!server->RequiresSecrets) co_return common::Error{};
  if (server->EndpointURLs.empty()) co_return common::NewError("server has no endpoint URLs");

  bool failed = false;
  for (auto type : kItemTypes) {
    auto err = co_await itemManager_->DiscoverUserSpecificItems(ctx, type, userID, *server, tmpl,
                                                                vaultClient_);
    if (err) {
      failed = true;
      logger_.Warn("Failed to discover items for server",
                   {logf::String("server_name", server->Name),
                    logf::Err(common::Errorf("{} discovery failed for server {}: {}", type,
                                             server->Name, err))});
    }
  }
  if (failed) co_return common::NewError("error while doing items discovery");
  co_return common::Error{};
}

asio::awaitable<void> UserSecretStore::StartDiscoveryWithTemplate(
    const Context& ctx, std::string userID, std::string serverID,
    std::optional<SecretTemplate> tmpl) {
  if (!tasks_->Add()) co_return;
  // Keeps the request's values (the bearer token the Vault login needs), not its cancellation.
  auto task = [](std::shared_ptr<UserSecretStore> self, Context ctx, std::string userID,
                 std::string serverID,
                 std::optional<SecretTemplate> tmpl) -> asio::awaitable<void> {
    common::runtime::BackgroundTasks::Scope scope(*self->tasks_);
    // Stopping the service cuts the discovery short.
    auto [taskCtx, cancel] = ctx.WithCancel();
    auto stopped = self->tasks_->Ctx().OnCancel(cancel);
    if (auto err =
            co_await self->DiscoveryWithTemplate(taskCtx, userID, serverID, std::move(tmpl))) {
      self->logger_.Warn(
          "Failed to discovery with template",
          {logf::String("user_id", userID), logf::String("server_id", serverID), logf::Err(err)});
    }
  };
  common::runtime::Spawn(co_await asio::this_coro::executor,
                         task(shared_from_this(), ctx.WithoutCancel(), std::move(userID),
                              std::move(serverID), std::move(tmpl)));
}

}  // namespace quorvex::proxy::service
