// Owner of the proxy's route table: the health check, the API document, the OAuth discovery
// documents (oauth.hpp), the MCP endpoint (endpoint.hpp) and the user API.
#pragma once

#include <memory>

#include "common/http/request_context.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "common/middleware/origin_check.hpp"
#include "proxy/config/config.hpp"
#include "proxy/config/server_settings.hpp"
#include "proxy/handler/endpoint.hpp"
#include "proxy/handler/mcp.hpp"
#include "proxy/handler/oauth.hpp"
#include "proxy/handler/user_handler.hpp"
#include "proxy/service/sessions/session_manager.hpp"

namespace quorvex::proxy::handler {

class Transport {
 public:
  // Without `userHandler` the /v1/user routes are left out; without `mcpHandler` and
  // `sessionManager` the /mcp routes.
  Transport(common::logger::Logger logger, config::Server server,
            common::http::HandlerFunc authMiddleware, config::AuthConfig authConfig,
            std::shared_ptr<UserHandler> userHandler = nullptr,
            std::shared_ptr<MCPHandler> mcpHandler = nullptr,
            std::shared_ptr<service::SessionManager> sessionManager = nullptr);

  // Registers the route table, in its fixed order.
  void SetupRoutes(common::http::Router& router);
  // The guard of /mcp against pages of other sites: the origins of `server.allowed_origins`, or
  // else those of the CORS settings; the "Host" checked while listening on loopback only.
  common::middleware::OriginCheckConfig mcpOriginCheck() const;

  // Liveness: 200 "OK" whenever the process serves; no dependency is checked.
  boost::asio::awaitable<void> handleHealth(common::http::RequestContext& c);

 private:
  common::logger::Logger logger_;
  config::Server server_;
  common::http::HandlerFunc authMiddleware_;
  config::AuthConfig authConfig_;
  std::shared_ptr<UserHandler> userHandler_;
  OAuthDocuments oauth_;
  // Absent without an MCP handler and a session manager.
  std::unique_ptr<MCPEndpoint> mcp_;
};

}  // namespace quorvex::proxy::handler
