// The caller's own Vault client for the user API's reads and writes of the caller's secrets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/vault/client.hpp"
#include "proxy/service/upstream/user_vault.hpp"

namespace quorvex::proxy::service {

// Logs in with the bearer token of `ctx` over the connections of `shared` (the process-wide
// client, which itself is never logged in). Fails, logged, with "failed to create vault client:
// no Vault settings" without `shared`, and with "error while authenticating vault client,
// error:<error>" when the login is refused.
boost::asio::awaitable<common::Result<upstream::UserVault>> CallerVault(
    const common::Context& ctx, const std::shared_ptr<common::vault::Client>& shared,
    const common::logger::Logger& logger);

}  // namespace quorvex::proxy::service
