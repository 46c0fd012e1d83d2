#include "proxy/handler/transport.hpp"

#include "common/middleware/cors.hpp"
#include "common/middleware/origin_check.hpp"
#include "proxy/handler/swagger.hpp"

namespace quorvex::proxy::handler {

Transport::Transport(common::logger::Logger logger, config::Server server,
                     common::http::HandlerFunc authMiddleware, config::AuthConfig authConfig,
                     std::shared_ptr<UserHandler> userHandler,
                     std::shared_ptr<MCPHandler> mcpHandler,
                     std::shared_ptr<service::SessionManager> sessionManager)
    : logger_(std::move(logger)),
      server_(std::move(server)),
      authMiddleware_(std::move(authMiddleware)),
      authConfig_(std::move(authConfig)),
      userHandler_(std::move(userHandler)),
      mcpHandler_(std::move(mcpHandler)),
      sessionManager_(std::move(sessionManager)),
      idpClient_(std::make_unique<common::http::Client>()),
      idpErrors_(logger_.WithCustomSampling({.Enabled = true,
                                             .Initial = 1,
                                             .Thereafter = 1000,
                                             .Tick = std::chrono::seconds(1),
                                             .MinLevel = "error",
                                             .LogSampledOut = false})) {}

void Transport::SetupRoutes(common::http::Router& router) {
  using common::http::RequestContext;
  router.GET("/health", [this](RequestContext& c) { return handleHealth(c); });
  router.GET("/swagger/*any", SwaggerHandler(PublicHost(authConfig_.ResourceURL)));
  auto protectedResource = [this](RequestContext& c) { return oAuthProtectedResource(c); };
  auto authorizationServer = [this](RequestContext& c) { return oAuthAuthorizationServer(c); };
  router.GET("/.well-known/oauth-protected-resource", protectedResource);
  router.GET("/.well-known/oauth-protected-resource/mcp", protectedResource);
  router.GET("/.well-known/oauth-authorization-server", authorizationServer);
  router.GET("/.well-known/oauth-authorization-server/mcp", authorizationServer);
  router.POST("/client-registration", [this](RequestContext& c) { return clientRegistration(c); });
  if (mcpHandler_ && sessionManager_) {
    auto mcp = [this](RequestContext& c) { return handleMCP(c); };
    auto origins = common::middleware::OriginCheck(mcpOriginCheck());
    router.POST("/mcp", origins, authMiddleware_, mcp);
    router.GET("/mcp", origins, authMiddleware_, mcp);
    router.DELETE("/mcp", origins, authMiddleware_, mcp);
  }
  if (userHandler_) {
    auto user = router.Group("/v1/user", authMiddleware_);
    userHandler_->Register(user);
  }
}

common::middleware::OriginCheckConfig Transport::mcpOriginCheck() const {
  common::middleware::OriginCheckConfig check;
  check.AllowedOrigins = server_.AllowedOrigins;
  if (check.AllowedOrigins.empty()) check.AllowedOrigins = server_.Cors.AllowOrigins;
  if (check.AllowedOrigins.empty()) {
    check.AllowedOrigins = common::middleware::DefaultCORSConfig().AllowOrigins;
  }
  check.LoopbackOnly = common::middleware::IsLoopbackHost(server_.Host);
  check.Logger = logger_;
  return check;
}

boost::asio::awaitable<void> Transport::handleHealth(common::http::RequestContext& c) {
  c.String(200, "OK");
  co_return;
}

}  // namespace quorvex::proxy::handler
