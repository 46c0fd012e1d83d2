/*
 * Reads the Vault secrets of servers on behalf of one caller, logging in at most once however many
 * servers are asked for. `Of` makes a `Caller` for a request; its `ForServer` fetches the server's
 * template, logs in if needed and reads the data, reporting which of these steps failed.
 */
#include "proxy/service/upstream/user_secrets.hpp"

namespace quorvex::proxy::service::upstream {

UserSecrets::UserSecrets(std::shared_ptr<CacheManager> cache, common::vault::Config vaultConfig,
                         std::shared_ptr<common::vault::Client> vault,
                         common::logger::Logger logger)
    : cache_(std::move(cache)),
      vaultConfig_(std::move(vaultConfig)),
      vault_(std::move(vault)),
      logger_(std::move(logger)) {}

UserSecrets::Caller UserSecrets::Of(common::Context ctx, LoginLog log) const {
  return Caller(*this, std::move(ctx), log);
}

// Keeps a plain pointer to the owner, which must outlive every `Caller` made from it.
UserSecrets::Caller::Caller(const UserSecrets& owner, common::Context ctx, LoginLog log)
    : owner_(&owner), ctx_(std::move(ctx)), log_(log) {}

boost::asio::awaitable<common::Error> UserSecrets::Caller::Login() {
  // Failures are remembered too: after a failed login, asking for three servers gives the same
  // error three times without another attempt.
  if (!login_) {
    if (log_ == LoginLog::Logged) {
      login_ = co_await LoginCaller(ctx_, owner_->vaultConfig_, owner_->vault_, owner_->logger_);
    } else {
      auto vault = co_await LoginUserVault(ctx_, owner_->vaultConfig_, owner_->vault_);
      if (vault) {
        login_ = std::move(vault);
      } else {
        login_ = vault.CreateError ? vault.CreateError : vault.LoginError;
      }
    }
  }
  co_return login_->error();
}

boost::asio::awaitable<SecretsRead> UserSecrets::Caller::ForServer(const std::string& serverID) {
  SecretsRead out;
  auto tmpl = co_await owner_->cache_->Template(ctx_, serverID);
  // Checked before the login, so a server without a template costs none. `Err` stays unset here;
  // only `Failed` tells the reason.
  if (!tmpl) {
    out.Failed = SecretsFailure::NoTemplate;
    co_return out;
  }
  if (auto err = co_await Login()) {
    out.Failed = SecretsFailure::Login;
    out.Err = err;
    co_return out;
  }
  // The double dereference, through the optional and then the result, is valid only because
  // `Login` has just returned no error.
  auto data = co_await ReadServerSecrets(ctx_, **login_, serverID);
  if (!data) {
    out.Failed = SecretsFailure::Read;
    out.Err = data.error();
    co_return out;
  }
  out.Secrets = ServerSecrets{std::move(*tmpl), std::move(*data)};
  co_return out;
}

}  // namespace quorvex::proxy::service::upstream
