/*
 * Logs a caller in to Vault with the caller's own token and reads the caller's stored values.
 * `LoginUserVault` does the work and reports a failure in the error fields of its result;
 * `LoginCaller` and `LoginOverShared` turn those fields into a `Result` and differ in how they
 * word and log the error. `ReadServerSecrets` comes last, since it needs the client and entity ID
 * of a successful login.
 */
#include "proxy/service/upstream/user_vault.hpp"

namespace quorvex::proxy::service::upstream {

namespace {

void LogFailure(const common::logger::Logger& logger, const UserVault& vault) {
  if (vault.CreateError) {
    logger.Error("failed to create vault client", {common::logger::Err(vault.CreateError)});
  } else if (vault.LoginError) {
    logger.Error("error while authenticating vault client",
                 {common::logger::Err(vault.LoginError)});
  }
}

}  // namespace

boost::asio::awaitable<UserVault> LoginUserVault(
    const common::Context& ctx, const common::vault::Config& config,
    const std::shared_ptr<common::vault::Client>& shared) {
  UserVault out;
  // Each login gets a client of its own even when `shared` is given, so that one caller's login is
  // not made on the client other callers share.
  if (shared) {
    out.Client = common::vault::NewClient(config, shared->Transport());
  } else {
    auto made = common::vault::NewClient(config);
    if (!made) {
      out.CreateError = made.error();
      co_return out;
    }
    out.Client = std::move(*made);
  }
  auto login = co_await out.Client->AuthenticateJWT(ctx);
  if (!login) {
    // `Client` stays set after a refused login, so test the `UserVault` itself, not the pointer,
    // before using it.
    out.LoginError = login.error();
    co_return out;
  }
  out.EntityID = login->EntityID;
  co_return out;
}

boost::asio::awaitable<common::Result<UserVault>> LoginCaller(
    const common::Context& ctx, const common::vault::Config& config,
    const std::shared_ptr<common::vault::Client>& shared, const common::logger::Logger& logger) {
  auto vault = co_await LoginUserVault(ctx, config, shared);
  if (vault) co_return std::move(vault);
  LogFailure(logger, vault);
  // At most one of the two errors is set, because a failed creation returns before the login is
  // tried.
  co_return vault.CreateError ? vault.CreateError : vault.LoginError;
}

boost::asio::awaitable<common::Result<UserVault>> LoginOverShared(
    const common::Context& ctx, const std::shared_ptr<common::vault::Client>& shared,
    const common::logger::Logger* logger) {
  if (!shared) {
    auto err = common::NewError("no Vault settings");
    if (logger) logger->Error("failed to create vault client", {common::logger::Err(err)});
    co_return common::Errorf("failed to create vault client: {}", err);
  }
  auto vault = co_await LoginUserVault(ctx, shared->Config(), shared);
  if (vault) co_return std::move(vault);
  if (logger) LogFailure(*logger, vault);
  co_return common::Errorf("error while authenticating vault client, error:{}",
                           vault.CreateError ? vault.CreateError : vault.LoginError);
}

boost::asio::awaitable<common::Result<common::vault::SecretData>> ReadServerSecrets(
    const common::Context& ctx, const UserVault& vault, const std::string& serverID) {
  co_return co_await vault.Client->SecretsForUser(ctx, {vault.EntityID, serverID});
}

}  // namespace quorvex::proxy::service::upstream
