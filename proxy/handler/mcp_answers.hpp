// The JSON-RPC error answers shared by the MCP endpoint and the dispatcher's units: their codes,
// the written error answer and the one "Authorization failed" answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/errors/error.hpp"
#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"
#include "common/protocol/jsonrpc.hpp"
#include "proxy/config/config.hpp"

namespace quorvex::proxy::handler {

using common::protocol::Message;
using common::protocol::Request;
using common::protocol::Response;

// The JSON-RPC error codes the endpoint and the dispatcher answer with.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kAuthorizationRequired = -32010;
inline constexpr std::int64_t kInsufficientScope = -32011;
inline constexpr std::int64_t kInvalidResource = -32012;
inline constexpr std::int64_t kTokenExpired = -32013;
inline constexpr std::int64_t kAuthorizationFailed = -32014;
inline constexpr std::int64_t kRequestTimedOut = -32001;
inline constexpr std::int64_t kHandlerError = -32099;
inline constexpr std::int64_t kSessionNotFound = -32002;
inline constexpr std::int64_t kSessionCreateFailed = -32003;
// Not a JSON-RPC code: the forwarder's answer when no upstream server owns the item.
inline constexpr std::int64_t kNoServers = 404;

// A JSON-RPC error answer with the status set so far (200 unless the caller set another).
void WriteJSONRPCError(common::http::RequestContext& c, const std::optional<boost::json::value>& id,
                       std::int64_t code, std::string_view message);

// The one "Authorization failed" answer (-32014), logged as "Authorization Error"; its data names
// the identity provider of `auth`.
Message AuthorizationError(const common::logger::Logger& logger, const config::AuthConfig& auth,
                           const Request& req, const common::Error& err, std::string_view context);

}  // namespace quorvex::proxy::handler
