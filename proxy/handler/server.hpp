// The HTTP front: the proxy's only listener.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/auth/provider.hpp"
#include "common/context/context.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/telemetry/service.hpp"
#include "common/vault/client.hpp"
#include "proxy/config/config.hpp"
#include "proxy/handler/transport.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/service.hpp"

namespace quorvex::proxy::handler {

class Handler {
 public:
  common::logger::Logger Logger;
  config::Server ServerConfig;
  config::AuthConfig AuthConfig;
  std::shared_ptr<common::auth::Provider> AuthProvider;
  // Absent: no metrics step, no scrape route and no server spans.
  std::shared_ptr<common::telemetry::Service> Telemetry;

  // Builds the router, binds the listening socket (a failure, such as a port in use, is
  // returned) and serves on a background task, which logs "HTTP server failed" should accepting
  // fail for good. Called from outside the pool's threads.
  common::Error Start(common::runtime::IoPool& pool);
  // Installs the global chain on `router`, in its fixed order, then the route table:
  // recovery, the server-span step (tracing on only), request logger, CORS, security headers,
  // rate limiter, the metrics step (then at once the scrape route, so that it runs the filters
  // so far only), error handler.
  void SetupRouter(common::http::Router& router);
  // Graceful stop bounded by the context's deadline; the ends of upstream sessions still queued
  // get at most `kUpstreamEndsGrace` of it.
  boost::asio::awaitable<common::Error> Stop(const common::Context& ctx);
  static constexpr auto kUpstreamEndsGrace = std::chrono::seconds(2);
  // How long the cancelled ends are given to finish.
  static constexpr auto kCancelledEndsGrace = std::chrono::milliseconds(200);
  // The connection cap that the process's open-file limit allows (warns when it lowers it).
  std::size_t ConnectionCap(std::size_t configured) const;

  std::shared_ptr<service::SessionManager> SessionManager;
  std::shared_ptr<MCPHandler> mcpHandler;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<common::http::Router> router;
  std::unique_ptr<common::http::Server> httpServer;

 private:
  // Ends the sweep of the upstream sessions of expired client sessions (started by `Start`).
  common::CancelFunc stopSweep_;
};

// What the HTTP front is built from: the application root's clients, cache and service.
struct FrontDeps {
  config::Config Config;
  common::logger::Logger Logger;
  std::shared_ptr<common::redis::Client> RedisClient;
  std::shared_ptr<common::vault::Client> VaultClient;
  std::shared_ptr<service::CacheManager> ServerCache;
  std::shared_ptr<service::ProxyService> ProxyService;
  std::shared_ptr<common::auth::Provider> AuthProvider;
  std::shared_ptr<common::telemetry::Service> Telemetry;
};

// Builds the HTTP front. Never fails.
std::unique_ptr<Handler> NewProxy(const FrontDeps& app);

}  // namespace quorvex::proxy::handler
