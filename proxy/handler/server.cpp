#include "proxy/handler/server.hpp"

#include <fmt/format.h>

#include "common/middleware/auth.hpp"
#include "common/middleware/cors.hpp"
#include "common/middleware/error_handler.hpp"
#include "common/middleware/rate_limiter.hpp"
#include "common/middleware/recovery.hpp"
#include "common/middleware/request_logger.hpp"
#include "common/middleware/security_headers.hpp"
#include "common/runtime/limits.hpp"

namespace quorvex::proxy::handler {

namespace logger = common::logger;

std::unique_ptr<Handler> NewProxy(const FrontDeps& app) {
  auto h = std::make_unique<Handler>();
  h->Logger = app.Logger;
  h->ServerConfig = app.Config.Server;
  h->AuthConfig = app.Config.Auth;
  h->AuthProvider = app.AuthProvider;
  h->Telemetry = app.Telemetry;

  auto auth = common::middleware::DefaultAuthConfig();
  auth.AuthProvider = h->AuthProvider;
  auth.DetailedErrors = h->ServerConfig.Debug;
  auth.Logger = app.Logger;
  if (app.Config.SessionTTL.count() == 0) {
    app.Logger.Warn("session_ttl is 0: client sessions and their upstream sessions never expire");
  }
  h->SessionManager =
      std::make_shared<service::SessionManager>(app.RedisClient, app.Logger, app.Config.SessionTTL);
  // Discovery and forwarding share one upstream client, so every upstream session the process
  // opens ends through one queue.
  auto upstreamSessions = std::make_shared<upstream::UpstreamSessions>(
      app.Config.MCP.UpstreamSessions, app.ProxyService->Items()->MCP(), app.RedisClient,
      app.Logger);
  h->mcpHandler = std::make_shared<MCPHandler>(app.Logger, h->SessionManager, app.ServerCache,
                                               app.ProxyService->ConsulDiscovery(),
                                               app.ProxyService, app.Config.Auth, app.Config.Vault,
                                               app.VaultClient, std::move(upstreamSessions));
  auto users =
      std::make_shared<UserHandler>(app.Logger, app.ProxyService, app.VaultClient, app.ServerCache);
  h->transport = std::make_unique<Transport>(
      app.Logger, h->ServerConfig, common::middleware::AuthMiddleware(std::move(auth)),
      h->AuthConfig, std::move(users), h->mcpHandler, h->SessionManager);
  return h;
}

std::size_t Handler::ConnectionCap(std::size_t configured) const {
  // Descriptors beyond the client connections: upstream, Redis, Vault, Consul, log files.
  auto limit = common::runtime::OpenFileLimit();
  std::size_t reserve = std::min<std::size_t>(1024, limit / 4);
  if (limit == 0 || configured == 0 || configured + reserve <= limit) return configured;
  std::size_t cap = limit - reserve;
  Logger.Warn("server.max_connections exceeds the open file limit, lowered",
              {logger::Int("max_connections", static_cast<std::int64_t>(configured)),
               logger::Int("open_file_limit", static_cast<std::int64_t>(limit)),
               logger::Int("lowered_to", static_cast<std::int64_t>(cap))});
  return cap;
}

common::Error Handler::Start(common::runtime::IoPool& pool) {
  common::http::SetMode(ServerConfig.Debug ? common::http::Mode::Debug
                                           : common::http::Mode::Release);
  router = std::make_unique<common::http::Router>(Logger);
  SetupRouter(*router);

  common::http::ServerOptions options;
  options.Addr = fmt::format("{}:{}", ServerConfig.Host, ServerConfig.Port);
  options.ReadHeaderTimeout = std::chrono::seconds(10);
  options.ReadTimeout = ServerConfig.ReadTimeout;
  options.WriteTimeout = ServerConfig.WriteTimeout;
  options.IdleTimeout = ServerConfig.IdleTimeout;
  options.MaxConnections = ConnectionCap(static_cast<std::size_t>(ServerConfig.MaxConnections));
  options.MaxBodyBytesInFlight = static_cast<std::uint64_t>(ServerConfig.MaxBodyMemory);
  auto proxies = common::http::TrustedProxies::Parse(ServerConfig.TrustedProxies);
  if (!proxies) return common::Errorf("invalid server.trusted_proxies: {}", proxies.error());
  options.TrustedProxies = std::move(*proxies);
  httpServer = std::make_unique<common::http::Server>(pool, *router, options, Logger);

  if (mcpHandler) {
    auto [sweepCtx, stop] = common::Context::Background().WithCancel();
    stopSweep_ = std::move(stop);
    // Upstream sessions of client sessions that expired; every process sweeps, each expired
    // session is claimed by one.
    common::runtime::Spawn(pool.Next().get_executor(),
                           [](std::shared_ptr<upstream::UpstreamSessions> u,
                              common::Context ctx) -> boost::asio::awaitable<void> {
                             co_await u->RunSweep(std::move(ctx));
                           }(mcpHandler->Upstream(), sweepCtx));
  }

  Logger.Info("Starting proxy server", {logger::String("address", options.Addr)});
  // Bound before Start returns, so that a process that cannot listen ends instead of running on
  // without a listener, and "ready" is only said of a listening one.
  if (auto err = common::runtime::RunSync(pool.Context(0), httpServer->Listen())) return err;
  common::runtime::Spawn(pool.Context(0).get_executor(),
                         [](Handler* self) -> boost::asio::awaitable<void> {
                           auto err = co_await self->httpServer->Serve();
                           if (err && !common::Is(err, common::http::ErrServerClosed)) {
                             self->Logger.Error("HTTP server failed", {logger::Err(err)});
                           }
                         }(this));
  return {};
}

void Handler::SetupRouter(common::http::Router& router) {
  namespace mw = common::middleware;
  const bool debug = ServerConfig.Debug;

  mw::RecoveryConfig recovery;
  recovery.Debug = debug;
  recovery.HandleBrokenPipe = false;
  recovery.Logger = Logger;
  router.Use(mw::Recovery(std::move(recovery)));

  // Server spans start before the request logger, so that its lines carry the trace ids.
  common::http::HandlerFunc spans;
  if (Telemetry) {
    const auto& path = Telemetry->Config.MetricsPath;
    spans = Telemetry->TracingMiddleware({"/health", path.empty() ? "/metrics" : path});
  }
  if (spans) router.Use(std::move(spans));

  mw::RequestLogConfig requests;
  requests.SkipPaths = {"/health"};
  requests.Logger = Logger;
  requests.TraceFields = Telemetry && Telemetry->Tracing;
  router.Use(mw::RequestLogger(std::move(requests)));

  router.Use(mw::CORS(ServerConfig.Cors));
  router.Use(mw::SecurityHeaders({.StrictCSP = true, .AllowOAuth = true}));
  router.Use(mw::NewRateLimiter(ServerConfig.RateLimit, Logger)->Middleware());

  if (Telemetry) {
    // With metrics off the step would only pass requests on; it is left out instead.
    if (Telemetry->Metrics) router.Use(Telemetry->HTTPMiddleware());
    Telemetry->SetupMetricsEndpoint(router);
  }

  mw::ErrorHandlerConfig errors;
  errors.Debug = debug;
  errors.Logger = Logger;
  router.Use(mw::ErrorHandler(std::move(errors)));

  transport->SetupRoutes(router);
}

boost::asio::awaitable<common::Error> Handler::Stop(const common::Context& ctx) {
  if (stopSweep_) stopSweep_();
  if (!httpServer) co_return common::Error();
  auto err = co_await httpServer->Stop(ctx);
  if (mcpHandler) {
    // The sessions of the last calls end now, within a short bound; whatever is left is the
    // upstream's own expiry's to end.
    const auto& ender = mcpHandler->Upstream()->Client()->Ender();
    co_await ender->Drain(ctx.WithTimeout(kUpstreamEndsGrace));
    ender->Close();
    // Those still in flight were cancelled: they end now, before the I/O threads stop, even
    // when the stop's own time is up.
    co_await ender->Drain(ctx.WithoutCancel().WithTimeout(kCancelledEndsGrace));
  }
  if (err) {
    Logger.Warn("Error shutting down HTTP server", {logger::Err(err)});
    co_return err;
  }
  Logger.Info("Proxy Server stopped");
  co_return common::Error();
}

}  // namespace quorvex::proxy::handler
