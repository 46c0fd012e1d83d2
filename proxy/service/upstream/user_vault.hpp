// The caller's own Vault login: every read of a user's secrets is made with the user's bearer
// token, never with a process identity. Every login of a caller is made here.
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

// The login over the process-wide client `shared` (itself never logged in), its failures worded
// for the caller's answer: "failed to create vault client: no Vault settings" without `shared`,
// "error while authenticating vault client, error:<error>" when the login fails. With `logger`
// each failure is also logged, as `LoginCaller` logs it.
boost::asio::awaitable<common::Result<UserVault>> LoginOverShared(
    const common::Context& ctx, const std::shared_ptr<common::vault::Client>& shared,
    const common::logger::Logger* logger);

// The caller's values for the server `serverID`, read over the login `vault`.
boost::asio::awaitable<common::Result<common::vault::SecretData>> ReadServerSecrets(
    const common::Context& ctx, const UserVault& vault, const std::string& serverID);

}  // namespace quorvex::proxy::service::upstream
