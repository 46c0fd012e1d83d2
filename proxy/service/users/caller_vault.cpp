/*
 * Gives the user API a Vault client logged in as the caller, wording each failure for the answer.
 */
#include "proxy/service/users/caller_vault.hpp"

namespace quorvex::proxy::service {

boost::asio::awaitable<common::Result<upstream::UserVault>> CallerVault(
    const common::Context& ctx, const std::shared_ptr<common::vault::Client>& shared,
    const common::logger::Logger& logger) {
  if (!shared) {
    auto err = common::NewError("no Vault settings");
    logger.Error("failed to create vault client", {common::logger::Err(err)});
    co_return common::Errorf("failed to create vault client: {}", err);
  }
  auto login = co_await upstream::LoginCaller(ctx, shared->Config(), shared, logger);
  // `LoginCaller` has already logged this failure, so it is only reworded here and not logged a
  // second time.
  if (!login)
    co_return common::Errorf("error while authenticating vault client, error:{}", login.error());
  co_return std::move(*login);
}

}  // namespace quorvex::proxy::service
