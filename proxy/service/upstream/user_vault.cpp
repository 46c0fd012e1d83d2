#include "proxy/service/upstream/user_vault.hpp"

namespace quorvex::proxy::service::upstream {

boost::asio::awaitable<UserVault> LoginUserVault(
    const common::Context& ctx, const common::vault::Config& config,
    const std::shared_ptr<common::vault::Client>& shared) {
  UserVault out;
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
  if (vault.CreateError) {
    logger.Error("failed to create vault client", {common::logger::Err(vault.CreateError)});
    co_return vault.CreateError;
  }
  if (vault.LoginError) {
    logger.Error("error while authenticating vault client",
                 {common::logger::Err(vault.LoginError)});
    co_return vault.LoginError;
  }
  co_return std::move(vault);
}

}  // namespace quorvex::proxy::service::upstream
