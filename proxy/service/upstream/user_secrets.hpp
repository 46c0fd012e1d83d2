// A user's secrets for the upstream servers that need them: the server's secret template from the
// registry and the user's values from Vault, read with the user's own login (user_vault.hpp).
// Forwarded calls, the answers and cancellations sent upstream, the ends of bound sessions and
// the upstreams' own streams all read them here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/vault/client.hpp"
#include "common/vault/vault_config.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/upstream/server_secrets.hpp"
#include "proxy/service/upstream/user_vault.hpp"

namespace quorvex::proxy::service::upstream {

// Where a read of a user's secrets for a server stopped.
enum class SecretsFailure {
  None,
  NoTemplate,  // the registry holds no template for the server
  Login,       // the caller's Vault login failed
  Read,        // Vault did not give the user's values
};

struct SecretsRead {
  std::optional<ServerSecrets> Secrets;  // set when nothing failed
  SecretsFailure Failed = SecretsFailure::None;
  common::Error Err;  // of the login or the read
};

// Whether a caller's failed login is logged ("failed to create vault client", "error while
// authenticating vault client"): a request's is, a background task's is not.
enum class LoginLog { Quiet, Logged };

class UserSecrets {
 public:
  // `vault` is the process-wide client: the callers' logins share its connections. Without it
  // every login builds a client of `vaultConfig` of its own.
  UserSecrets(std::shared_ptr<CacheManager> cache, common::vault::Config vaultConfig,
              std::shared_ptr<common::vault::Client> vault, common::logger::Logger logger);

  class Caller;
  // The reads of the caller whose identity `ctx` carries.
  Caller Of(common::Context ctx, LoginLog log) const;

 private:
  std::shared_ptr<CacheManager> cache_;
  common::vault::Config vaultConfig_;
  std::shared_ptr<common::vault::Client> vault_;
  common::logger::Logger logger_;
};

// One caller's reads over one login, made when first needed and kept for the later reads; a
// failed login is not tried again. Used on one thread, within the life of its `UserSecrets`.
class UserSecrets::Caller {
 public:
  // The caller's login, made now unless made before.
  boost::asio::awaitable<common::Error> Login();
  // The server's template, then the login, then the caller's values for the server.
  boost::asio::awaitable<SecretsRead> ForServer(const std::string& serverID);

 private:
  friend class UserSecrets;
  Caller(const UserSecrets& owner, common::Context ctx, LoginLog log);

  const UserSecrets* owner_;
  common::Context ctx_;
  LoginLog log_;
  std::optional<common::Result<UserVault>> login_;
};

}  // namespace quorvex::proxy::service::upstream
