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

}  // namespace quorvex::proxy::service::upstream
