// Owner of the proxy's route table, the MCP endpoint and the OAuth discovery documents.
#pragma once

#include <memory>

#include "common/auth/claims.hpp"
#include "common/http/client.hpp"
#include "common/http/request_context.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "common/middleware/origin_check.hpp"
#include "common/protocol/jsonrpc.hpp"
#include "proxy/config/config.hpp"
#include "proxy/config/server_settings.hpp"
#include "proxy/handler/mcp.hpp"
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

  // OAuth 2.0 protected-resource metadata naming the proxy as the authorization server.
  boost::asio::awaitable<void> oAuthProtectedResource(common::http::RequestContext& c);
  // Authorization-server metadata assembled from the identity provider's OpenID configuration,
  // fetched on every request. The fetch follows the request's cancellation and gives up after
  // `kIDPMetadataTimeout` (answered like an unreachable provider).
  boost::asio::awaitable<void> oAuthAuthorizationServer(common::http::RequestContext& c);
  static constexpr common::Nanos kIDPMetadataTimeout = std::chrono::seconds(10);
  // Hands every MCP client the one configured OAuth client.
  boost::asio::awaitable<void> clientRegistration(common::http::RequestContext& c);

  // ---- The MCP endpoint ----

  // `GET /mcp`: the heartbeat event stream; `POST /mcp`: one JSON-RPC message; `DELETE /mcp`: the
  // end of the caller's session.
  boost::asio::awaitable<void> handleMCP(common::http::RequestContext& c);
  boost::asio::awaitable<void> handleJSONRPC(common::http::RequestContext& c);
  // `DELETE /mcp`: the caller ends its own session, with the upstream sessions bound to it.
  boost::asio::awaitable<void> handleDelete(common::http::RequestContext& c);
  // Binds the request to the caller's session (created when the request names none); on failure
  // the answer is already written.
  boost::asio::awaitable<common::Result<service::StoredSession>> handleSession(
      const common::Context& ctx, common::http::RequestContext& c,
      const common::auth::Claims& claims, const common::protocol::Request& req);
  // Loads the caller's session `id`; on failure writes the answer: "Session not found" for a
  // session that is gone or someone else's, an internal error when the store failed (the session
  // may serve again once it is back).
  boost::asio::awaitable<common::Result<service::StoredSession>> loadOwnSession(
      const common::Context& ctx, common::http::RequestContext& c, const std::string& id,
      const common::auth::Claims& claims, const std::optional<boost::json::value>& requestID);
  // A JSON-RPC error answer with the status set so far (200 unless the caller set another).
  void writeJSONRPCError(common::http::RequestContext& c,
                         const std::optional<boost::json::value>& id, std::int64_t code,
                         std::string_view message);
  // The 401 answer with its `WWW-Authenticate` challenge and error -32010.
  void writeUnauthorizedError(common::http::RequestContext& c,
                              const std::optional<boost::json::value>& id,
                              std::string_view message);

 private:
  common::logger::Logger logger_;
  config::Server server_;
  common::http::HandlerFunc authMiddleware_;
  config::AuthConfig authConfig_;
  std::shared_ptr<UserHandler> userHandler_;
  std::shared_ptr<MCPHandler> mcpHandler_;
  std::shared_ptr<service::SessionManager> sessionManager_;
  // Fetches the provider's OpenID configuration.
  std::unique_ptr<common::http::Client> idpClient_;
  // The provider's failures, which every anonymous request for the metadata repeats while the
  // provider is down: per message and second the first one, then one in 1000.
  common::logger::Logger idpErrors_;
};

}  // namespace quorvex::proxy::handler
