// The caller's own secrets for a server: store (validated against the server's template and
// merged into the caller's Vault record), list (names only), and the per-user discovery that a
// store sets off. Each logs in to Vault with the caller's bearer token; the caller's record is
// "users/<entity id>/servers/<server id>".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/runtime/background_tasks.hpp"
#include "common/vault/client.hpp"
#include "common/vault/secret_template.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/upstream/item_discovery.hpp"

namespace quorvex::proxy::service {

// "secret not found": the caller has no secrets stored for the server.
extern const common::Error ErrSecretNotFound;

class UserSecretStore : public std::enable_shared_from_this<UserSecretStore> {
 public:
  // `vaultClient` is the process-wide client (the source of the caller's logins, never logged in
  // itself); the discoveries that a store sets off run as tasks of `tasks`.
  UserSecretStore(std::shared_ptr<CacheManager> cache, std::shared_ptr<ItemManager> itemManager,
                  common::logger::Logger logger, std::shared_ptr<common::vault::Client> vaultClient,
                  std::shared_ptr<common::runtime::BackgroundTasks> tasks);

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
  // cancellation (stopping the tasks cuts it short); a failure is only logged.
  asio::awaitable<void> StartDiscoveryWithTemplate(
      const common::Context& ctx, std::string userID, std::string serverID,
      std::optional<common::vault::SecretTemplate> tmpl);

 private:
  std::shared_ptr<CacheManager> cache_;
  std::shared_ptr<ItemManager> itemManager_;
  common::logger::Logger logger_;
  std::shared_ptr<common::vault::Client> vaultClient_;
  std::shared_ptr<common::runtime::BackgroundTasks> tasks_;
};

}  // namespace quorvex::proxy::service
