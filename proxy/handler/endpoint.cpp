// The MCP endpoint `/mcp`: one JSON-RPC message per POST, the heartbeat stream on GET.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "common/auth/user_context.hpp"
#include "common/json/json.hpp"
#include "common/telemetry/http_tracing.hpp"
#include "proxy/handler/sse.hpp"
#include "proxy/handler/transport.hpp"

namespace quorvex::proxy::handler {

namespace logf = common::logger;
using common::http::RequestContext;
using common::protocol::ErrorResponse;

namespace {

constexpr std::string_view kLatestProtocol = "2025-06-18";
constexpr std::string_view kLegacyProtocol = "2024-11-05";

// The local `initialize` answer. Its result is a generic map: members in lexicographic order.
Response InitializeAnswer(const Request& req, std::string_view protocolVersion) {
  boost::json::object capabilities{
      {"logging", boost::json::object()},
      {"prompts", boost::json::object{{"listChanged", false}}},
      {"resources", boost::json::object{{"listChanged", false}, {"subscribe", false}}},
      {"tools", boost::json::object{{"listChanged", false}}}};
  Response r;
  r.JSONRPC = "2.0";
  r.ID = req.ID;
  r.Result = boost::json::object{
      {"capabilities", std::move(capabilities)},
      {"protocolVersion", protocolVersion},
      {"serverInfo", boost::json::object{{"name", "quorvex-mcp-hub"}, {"version", "1.0.0"}}}};
  return r;
}

Response PingAnswer(const Request& req) {
  boost::json::object result;
  if (req.Params && req.Params->is_object()) {
    if (const auto* meta = req.Params->as_object().if_contains("_meta");
        meta && meta->is_object()) {
      result["_meta"] = *meta;
    }
  }
  Response r;
  r.JSONRPC = "2.0";
  r.ID = req.ID;
  r.Result = std::move(result);
  return r;
}

// The `action` text of a client's elicitation answer; empty when the message is not one.
std::string_view ElicitationAction(const Request& req) {
  if (!req.Result || !req.Result->is_object()) return {};
  const auto* action = req.Result->as_object().if_contains("action");
  return action && action->is_string() ? std::string_view(action->get_string())
                                       : std::string_view();
}

// The MCP attributes of the request's span: the method and the item a call names.
void TraceRequest(const common::Context& ctx, const Request& req) {
  common::telemetry::MCPAttributes attrs{.Method = req.Method};
  const auto* params = req.Params && req.Params->is_object() ? &req.Params->as_object() : nullptr;
  auto text = [&](std::string_view key) -> std::string_view {
    const auto* v = params ? params->if_contains(key) : nullptr;
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  if (req.Method == "tools/call") attrs.ToolName = text("name");
  if (req.Method == "prompts/get") attrs.PromptName = text("name");
  if (req.Method == "resources/read") attrs.ResourceURI = text("uri");
  common::telemetry::SetMCPAttributes(ctx, attrs);
}

// `handleSession` with a result that a spawned task can hand over.
asio::awaitable<std::optional<common::Result<service::StoredSession>>> BindSession(
    Transport* t, common::Context ctx, RequestContext& c, const common::auth::Claims& claims,
    const Request& req) {
  co_return co_await t->handleSession(ctx, c, claims, req);
}

}  // namespace

boost::asio::awaitable<void> Transport::handleMCP(RequestContext& c) {
  if (c.Method() == "GET") {
    auto writer = NewSSEWriter(c, logger_);
    if (!writer) {
      logger_.Error("Streaming unsupported", {logf::Err(writer.error())});
      c.String(500, "Streaming unsupported");
      co_return;
    }
    co_await writer->HandleSSE();
    co_return;
  }
  if (c.Method() == "POST") {
    co_await handleJSONRPC(c);
    co_return;
  }
  c.JSON(405, boost::json::object{{"error", "Method not allowed"}});
}

void Transport::writeJSONRPCError(RequestContext& c, const std::optional<boost::json::value>& id,
                                  std::int64_t code, std::string_view message) {
  c.Data(c.Status(), "application/json",
         common::protocol::Encode(ErrorResponse(id, code, std::string(message))));
}

void Transport::writeUnauthorizedError(RequestContext& c,
                                       const std::optional<boost::json::value>& id,
                                       std::string_view message) {
  std::string challenge = "Bearer realm=\"mcp-proxy\"";
  if (!authConfig_.IDP.ServerURL.empty()) {
    challenge += ", authorization_uri=\"" + authConfig_.IDP.ServerURL + "/oauth/authorize\"";
  }
  challenge += ", resource=\"http://" + server_.Host + ":" + std::to_string(server_.Port) + "\"";
  if (!authConfig_.SupportedScopes.empty()) {
    std::string scopes;
    for (const auto& s : authConfig_.SupportedScopes) {
      if (!scopes.empty()) scopes += ' ';
      scopes += s;
    }
    challenge += ", scope=\"" + scopes + "\"";
  }
  c.Header("WWW-Authenticate", challenge);
  c.SetStatus(401);
  writeJSONRPCError(c, id, kAuthorizationRequired, message);
}

boost::asio::awaitable<void> Transport::handleJSONRPC(RequestContext& c) {
  const std::string_view protocolVersion =
      c.GetHeader("Accept").find(kLegacyProtocol) != std::string_view::npos ? kLegacyProtocol
                                                                            : kLatestProtocol;
  // The server has read the whole body before any handler runs; a body it could not read was
  // answered there (400, 413) and never reaches this point.
  auto parsed = common::protocol::ParseRequest(c.Request().body);
  if (!parsed) {
    writeJSONRPCError(c, std::nullopt, kParseError, "Malformed JSON-RPC request");
    co_return;
  }
  const Request& req = *parsed;
  TraceRequest(c.Context(), req);

  auto claims = common::auth::ClaimsFromContext(c.Context());
  if (!claims) {
    logger_.Error("error while getting claims from context", {logf::Err(claims.error())});
    writeUnauthorizedError(c, req.ID, "Authorization required: " + claims.error().Message());
    co_return;
  }

  // The registry the dispatch will read is read beside the session, in the same round trip.
  MCPSession scope;
  std::optional<common::Result<service::StoredSession>> bound;
  if (auto want = mcpHandler_->registryReadFor(req, c.Context(), *claims)) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, sessionFailed, session, readFailed, view] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, BindSession(this, c.Context(), c, *claims, req), asio::deferred),
            asio::co_spawn(ex, mcpHandler_->readRegistry(c.Context(), *want), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (sessionFailed) std::rethrow_exception(sessionFailed);
    if (readFailed) std::rethrow_exception(readFailed);
    bound = std::move(session);
    scope.View = std::move(view);
    scope.ViewFor = std::move(*want);
  } else {
    bound = co_await handleSession(c.Context(), c, *claims, req);
  }
  if (!*bound) co_return;
  const model::Session session = (*bound)->Session;
  scope.ID = session.ID;
  scope.Loaded = std::move(**bound);
  const common::Context ctx = WithMCPSession(c.Context(), std::move(scope));
  c.SetContext(ctx);

  Message answer;
  if (req.Method == "initialize") {
    answer = InitializeAnswer(req, protocolVersion);
  } else if (req.Method == "notifications/initialized") {
    Response r;
    r.JSONRPC = "2.0";
    r.ID = req.ID;
    r.Result = boost::json::value("initialized");
    answer = std::move(r);
  } else if (req.Method == "ping") {
    answer = PingAnswer(req);
  } else {
    auto dispatched = co_await mcpHandler_->HandleRequest(ctx, req);
    if (!dispatched) {
      writeJSONRPCError(c, req.ID, kHandlerError, "Handler error: " + dispatched.error().Message());
      co_return;
    }
    answer = std::move(*dispatched);
  }

  // The client has just answered an upstream question (the dispatcher passed it upstream):
  // acknowledged whatever came of that.
  if (auto action = ElicitationAction(req); session.Elicitation && !action.empty()) {
    Response ack;
    ack.JSONRPC = "2.0";
    ack.ID = req.ID;
    ack.Result = boost::json::object{{std::string(action), true}};
    c.Header("Mcp-Session-Id", session.ID);
    c.Header("Connection", "keep-alive");
    c.Data(202, "application/json", common::protocol::Encode(ack));
    co_return;
  }

  if (const auto* question = std::get_if<Request>(&answer);
      question && question->Method == "elicitation/create") {
    co_await handleElicitationSSE(c, *question, req.ID, session, ctx);
    co_return;
  }

  c.Header("Mcp-Session-Id", session.ID);
  c.Data(200, "application/json", common::protocol::Encode(std::move(answer)));
}

}  // namespace quorvex::proxy::handler
