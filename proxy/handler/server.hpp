// The HTTP front: the proxy's only listener.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/context/context.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/telemetry/metrics.hpp"
#include "proxy/app/application.hpp"
#include "proxy/handler/transport.hpp"

namespace quorvex::proxy::handler {

class Handler {
 public:
  common::logger::Logger Logger;
  common::config::Server ServerConfig;
  config::AuthConfig AuthConfig;
  std::shared_ptr<common::auth::Provider> AuthProvider;
  // The HTTP metric set; absent: no metrics step in the chain and no scrape route.
  std::shared_ptr<common::telemetry::ServiceMetrics> Metrics;
  // Path of the scrape route ("/metrics" when empty).
  std::string MetricsPath;

  // Builds the router and starts serving on a background task; listening failures are logged
  // there ("HTTP server failed") and leave the process running.
  common::Error Start(common::runtime::IoPool& pool);
  // Installs the global chain on `router`, in its fixed order, then the route table:
  // recovery, request logger, CORS, security headers, rate limiter, the metrics step (then at
  // once the scrape route, so that it runs the filters so far only), error handler.
  void SetupRouter(common::http::Router& router);
  // Graceful stop bounded by the context's deadline.
  boost::asio::awaitable<common::Error> Stop(const common::Context& ctx);
  // The connection cap that the process's open-file limit allows (warns when it lowers it).
  std::size_t ConnectionCap(std::size_t configured) const;

  std::unique_ptr<Transport> transport;
  std::unique_ptr<common::http::Router> router;
  std::unique_ptr<common::http::Server> httpServer;
};

// Builds the HTTP front over the application root. Never fails.
std::unique_ptr<Handler> NewProxy(app::ProxyApplication& app);

}  // namespace quorvex::proxy::handler
