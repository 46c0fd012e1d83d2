/*
 * Builds and writes the JSON-RPC error answers. `WriteJSONRPCError` writes straight to the HTTP
 * response, while `AuthorizationError` logs and returns a message that its caller still has to
 * send.
 */
#include "proxy/handler/mcp_answers.hpp"

#include <boost/json/object.hpp>

namespace quorvex::proxy::handler {

namespace logf = common::logger;
using common::protocol::ErrorResponse;

void WriteJSONRPCError(common::http::RequestContext& c, const std::optional<boost::json::value>& id,
                       std::int64_t code, std::string_view message) {
  c.Data(c.Status(), "application/json",
         common::protocol::Encode(ErrorResponse(id, code, std::string(message))));
}

Message AuthorizationError(const logf::Logger& logger, const config::AuthConfig& auth,
                           const Request& req, const common::Error& err, std::string_view context) {
  // The method is the client's own text, so it is logged bounded.
  logger.Warn("Authorization Error",
              {logf::BoundedString("method", req.Method), logf::String("error", err.Message()),
               logf::String("context", context)});
  // Built as a generic map: members in lexicographic order.
  boost::json::object data{{"authorization_server", auth.IDP.ServerURL},
                           {"context", context},
                           {"error_description", err.Message()}};
  // The request's id is echoed so that the client can match the failure to its call; the error
  // text reaches it in `data` as well as the log.
  return ErrorResponse(req.ID, kAuthorizationFailed, "Authorization failed",
                       boost::json::value(std::move(data)));
}

}  // namespace quorvex::proxy::handler
