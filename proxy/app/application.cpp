#include "proxy/app/application.hpp"

#include "common/auth/http_key_set_fetcher.hpp"

namespace quorvex::proxy::app {

namespace lg = common::logger;

ProxyApplication::ProxyApplication(config::Config cfg, common::logger::Logger logger)
    : Config(std::move(cfg)), Logger(std::move(logger)) {}

boost::asio::awaitable<common::Error> ProxyApplication::InitializeServices(const common::Context&) {
  Logger.Info("Initializing auth provider");
  auto provider = common::auth::NewAuthProvider(Config.Auth.IDP);
  if (!provider) co_return common::Errorf("failed to create auth provider: {}", provider.error());
  AuthProvider = std::move(*provider);

  co_return common::Error();
}

void ProxyApplication::StartBackgroundServices() {
  // Only the "development" environment runs the HTTP front in debug mode.
  Config.Server.Debug = Config.Environment == "development";
}

boost::asio::awaitable<common::Error> ProxyApplication::Shutdown() {
  Logger.Info("Shutting down proxy application");
  common::Error last;
  if (RedisClient) {
    if (auto err = RedisClient->Close()) {
      Logger.Error("Error closing Redis client", {lg::Err(err)});
      last = err;
    }
  }
  if (!last) Logger.Info("Proxy application shut down successfully");
  co_return last;
}

}  // namespace quorvex::proxy::app
