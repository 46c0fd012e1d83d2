// The caller's own Vault login: every read of a user's secrets is made with the user's bearer
// token, never with a process identity.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/vault/client.hpp"
#include "common/vault/vault_config.hpp"

namespace quorvex::proxy::service::upstream {

// A Vault client logged in with the caller's token, or which step failed.
struct UserVault {
  std::shared_ptr<common::vault::Client> Client;
  std::string EntityID;
  common::Error CreateError;  // the client could not be built
  common::Error LoginError;   // the login with the caller's token failed

  explicit operator bool() const { return !CreateError && !LoginError; }
};

// Logs in with the bearer token of `ctx` on a client of `config`; with `shared` (the process-wide
// client) the new client uses its connections and TLS context.
boost::asio::awaitable<UserVault> LoginUserVault(
    const common::Context& ctx, const common::vault::Config& config,
    const std::shared_ptr<common::vault::Client>& shared);

// `LoginUserVault` for a caller that needs the logged-in client: a client that cannot be built
// is logged as "failed to create vault client", a refused login as "error while authenticating
// vault client", each with its error, which is returned unchanged.
boost::asio::awaitable<common::Result<UserVault>> LoginCaller(
    const common::Context& ctx, const common::vault::Config& config,
    const std::shared_ptr<common::vault::Client>& shared, const common::logger::Logger& logger);

}  // namespace quorvex::proxy::service::upstream
