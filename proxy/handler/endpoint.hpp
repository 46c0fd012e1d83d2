// The MCP endpoint `/mcp`: one JSON-RPC message per POST, the heartbeat stream on GET (with the
// upstreams' own streams where upstream sessions are bound), the end of the caller's session on
// DELETE.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"
#include "proxy/config/config.hpp"
#include "proxy/handler/mcp.hpp"
#include "proxy/handler/session_binder.hpp"
#include "proxy/service/sessions/session_manager.hpp"

namespace quorvex::proxy::handler {

class MCPEndpoint {
 public:
  // `server` names the listener in the 401 answers' challenge.
  MCPEndpoint(common::logger::Logger logger, config::Server server, config::AuthConfig auth,
              std::shared_ptr<MCPHandler> mcpHandler,
              std::shared_ptr<service::SessionManager> sessions);

  // `GET /mcp`: the heartbeat event stream; `POST /mcp`: one JSON-RPC message; `DELETE /mcp`: the
  // end of the caller's session.
  boost::asio::awaitable<void> Handle(common::http::RequestContext& c);

 private:
  boost::asio::awaitable<void> handleJSONRPC(common::http::RequestContext& c);
  // `DELETE /mcp`: the caller ends its own session, with the upstream sessions bound to it.
  boost::asio::awaitable<void> handleDelete(common::http::RequestContext& c);
  // The 401 answer with its `WWW-Authenticate` challenge and error -32010.
  void writeUnauthorizedError(common::http::RequestContext& c,
                              const std::optional<boost::json::value>& id,
                              std::string_view message);

  common::logger::Logger logger_;
  config::Server server_;
  config::AuthConfig auth_;
  std::shared_ptr<MCPHandler> mcpHandler_;
  std::shared_ptr<service::SessionManager> sessions_;
  SessionBinder binder_;
};

}  // namespace quorvex::proxy::handler
