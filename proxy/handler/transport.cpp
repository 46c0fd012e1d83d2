/*
 * Wires the proxy's handlers to their paths and decides which of them exist. The constructor
 * builds the MCP endpoint when its parts are given, and `SetupRoutes` then registers the routes
 * for whatever is present. Health, documentation and OAuth discovery carry no `authMiddleware_`,
 * while the MCP and user routes do.
 */
#include "proxy/handler/transport.hpp"

#include "common/middleware/cors.hpp"
#include "common/middleware/origin_check.hpp"
#include "proxy/handler/swagger.hpp"

namespace quorvex::proxy::handler {

// `oauth_` is built from the members, as the parameters have been moved from by then; this relies
// on `logger_` and `authConfig_` being declared before it.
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
      oauth_(logger_, authConfig_) {
  if (mcpHandler && sessionManager) {
    mcp_ = std::make_unique<MCPEndpoint>(logger_, server_, authConfig_, std::move(mcpHandler),
                                         std::move(sessionManager));
  }
}

// The handlers capture `this`, so the transport must outlive the router's use of them.
void Transport::SetupRoutes(common::http::Router& router) {
  using common::http::RequestContext;
  router.GET("/health", [this](RequestContext& c) { return handleHealth(c); });
  router.GET("/swagger/*any", SwaggerHandler(PublicHost(authConfig_.ResourceURL)));
  auto protectedResource = [this](RequestContext& c) { return oauth_.ProtectedResource(c); };
  auto authorizationServer = [this](RequestContext& c) { return oauth_.AuthorizationServer(c); };
  router.GET("/.well-known/oauth-protected-resource", protectedResource);
  router.GET("/.well-known/oauth-protected-resource/mcp", protectedResource);
  router.GET("/.well-known/oauth-authorization-server", authorizationServer);
  router.GET("/.well-known/oauth-authorization-server/mcp", authorizationServer);
  router.POST("/client-registration",
              [this](RequestContext& c) { return oauth_.ClientRegistration(c); });
  if (mcp_) {
    auto mcp = [this](RequestContext& c) { return mcp_->Handle(c); };
    auto origins = common::middleware::OriginCheck(mcpOriginCheck());
    // The origin check is listed ahead of authentication on all three methods, and one handler
    // serves them all.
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
  // The first list that is not empty wins, whole and unmerged: with no origins of the server's own
  // and one in the CORS settings, that one alone is allowed, and the defaults count only when both
  // are empty.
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
