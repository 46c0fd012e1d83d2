// Binding an MCP request to the caller's client session: the session named by the request's
// `Mcp-Session-Id`, which must be the caller's own, or a new one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>

#include "common/auth/claims.hpp"
#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"
#include "common/protocol/jsonrpc.hpp"
#include "proxy/service/sessions/session_manager.hpp"

namespace quorvex::proxy::handler {

class SessionBinder {
 public:
  SessionBinder(common::logger::Logger logger, std::shared_ptr<service::SessionManager> sessions);

  // Binds the request to the caller's session (created when the request names none); on failure
  // the answer is already written.
  boost::asio::awaitable<common::Result<service::StoredSession>> Bind(
      const common::Context& ctx, common::http::RequestContext& c,
      const common::auth::Claims& claims, const common::protocol::Request& req);
  // Loads the caller's session `id`; on failure writes the answer: "Session not found" for a
  // session that is gone or someone else's, an internal error when the store failed (the session
  // may serve again once it is back).
  boost::asio::awaitable<common::Result<service::StoredSession>> LoadOwn(
      const common::Context& ctx, common::http::RequestContext& c, const std::string& id,
      const common::auth::Claims& claims, const std::optional<boost::json::value>& requestID);

 private:
  common::logger::Logger logger_;
  std::shared_ptr<service::SessionManager> sessions_;
};

}  // namespace quorvex::proxy::handler
