#include "proxy/app/application.hpp"

namespace quorvex::proxy::app {

ProxyApplication::ProxyApplication(config::Config cfg, common::logger::Logger logger)
    : Config(std::move(cfg)), Logger(std::move(logger)) {}

boost::asio::awaitable<common::Error> ProxyApplication::InitializeServices(const common::Context&) {
  co_return common::Error();
}

void ProxyApplication::StartBackgroundServices() {
  // Only the "development" environment runs the HTTP front in debug mode.
  Config.Server.Debug = Config.Environment == "development";
}

boost::asio::awaitable<common::Error> ProxyApplication::Shutdown() {
  Logger.Info("Shutting down proxy application");
  common::Error last;
  if (!last) Logger.Info("Proxy application shut down successfully");
  co_return last;
}

}  // namespace quorvex::proxy::app
