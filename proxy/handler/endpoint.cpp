#include "proxy/handler/endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "common/auth/user_context.hpp"
#include "common/json/json.hpp"
#include "common/telemetry/http_tracing.hpp"
#include "proxy/handler/call_route.hpp"
#include "proxy/handler/sse.hpp"

namespace quorvex::proxy::handler {

namespace logf = common::logger;
using common::http::RequestContext;
using common::protocol::ErrorResponse;
using common::protocol::ResultResponse;

namespace {

constexpr std::string_view kLatestProtocol = "2025-06-18";
constexpr std::string_view kLegacyProtocol = "2024-11-05";

// The local `initialize` answer. Its result is a generic map: members in lexicographic order.
// Resources can be subscribed to where upstream sessions are bound (`subscribe`).
Response InitializeAnswer(const Request& req, std::string_view protocolVersion, bool subscribe) {
  boost::json::object capabilities{
      {"logging", boost::json::object()},
      {"prompts", boost::json::object{{"listChanged", false}}},
      {"resources", boost::json::object{{"listChanged", false}, {"subscribe", subscribe}}},
      {"tools", boost::json::object{{"listChanged", false}}}};
  return ResultResponse(
      req.ID, boost::json::object{{"capabilities", std::move(capabilities)},
                                  {"protocolVersion", protocolVersion},
                                  {"serverInfo", boost::json::object{{"name", "quorvex-mcp-hub"},
                                                                     {"version", "1.0.0"}}}});
}

Response PingAnswer(const Request& req) {
  boost::json::object result;
  if (req.Params && req.Params->is_object()) {
    if (const auto* meta = req.Params->as_object().if_contains("_meta");
        meta && meta->is_object()) {
      result["_meta"] = *meta;
    }
  }
  return ResultResponse(req.ID, std::move(result));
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

// `SessionBinder::Bind` with a result that a spawned task can hand over.
asio::awaitable<std::optional<common::Result<service::StoredSession>>> BindSession(
    SessionBinder* binder, common::Context ctx, RequestContext& c,
    const common::auth::Claims& claims, const Request& req) {
  co_return co_await binder->Bind(ctx, c, claims, req);
}

using Bindings = std::vector<std::pair<std::string, upstream::Binding>>;

// The upstream sessions bound to the client session the request names (nullopt when they could
// not be read: the call then reads its binding itself).
asio::awaitable<std::optional<Bindings>> ReadBindings(std::shared_ptr<upstream::SessionBindings> b,
                                                      common::Context ctx, std::string sessionID) {
  auto all = co_await b->All(ctx, sessionID);
  if (!all) co_return std::nullopt;
  co_return std::move(*all);
}

bool IsCall(std::string_view method) {
  return method == "tools/call" || method == "prompts/get" || method == "resources/read" ||
         method == "completion/complete" || IsSubscription(method);
}

}  // namespace

MCPEndpoint::MCPEndpoint(logf::Logger logger, config::Server server, config::AuthConfig auth,
                         std::shared_ptr<MCPHandler> mcpHandler,
                         std::shared_ptr<service::SessionManager> sessions)
    : logger_(std::move(logger)),
      server_(std::move(server)),
      auth_(std::move(auth)),
      mcpHandler_(std::move(mcpHandler)),
      sessions_(std::move(sessions)),
      binder_(logger_, sessions_) {}

boost::asio::awaitable<void> MCPEndpoint::Handle(RequestContext& c) {
  if (c.Method() == "GET") {
    auto writer = NewSSEWriter(c, logger_);
    if (!writer) {
      logger_.Error("Streaming unsupported", {logf::Err(writer.error())});
      c.String(500, "Streaming unsupported");
      co_return;
    }
    // With bound upstream sessions, the caller's own session's stream also carries what its
    // upstreams send on their own streams; any other gets heartbeats alone.
    SSEWriter::Attach attach;
    if (mcpHandler_->Upstream()->Bound()) {
      const std::string id(c.GetHeader("Mcp-Session-Id"));
      auto claims = common::auth::ClaimsFromContext(c.Context());
      if (!id.empty() && claims) {
        auto loaded = co_await sessions_->LoadSession(c.Context(), id);
        if (loaded && loaded->Session.UserID == claims->UserID) {
          const auto* identity = c.Context().Value<common::auth::IdentityKey>();
          auto caller = common::Context::Background().WithValue<common::auth::IdentityKey>(
              identity ? *identity : common::auth::Identity{});
          auto ex = co_await asio::this_coro::executor;
          attach = [this, ex, id, caller](std::shared_ptr<common::http::DetachedStream> stream) {
            return mcpHandler_->StartStreamRelay(ex, id, caller, std::move(stream));
          };
        }
      }
    }
    co_await writer->HandleSSE(kHeartbeatInterval, std::move(attach));
    co_return;
  }
  if (c.Method() == "POST") {
    co_await handleJSONRPC(c);
    co_return;
  }
  if (c.Method() == "DELETE") {
    co_await handleDelete(c);
    co_return;
  }
  c.JSON(405, boost::json::object{{"error", "Method not allowed"}});
}

void MCPEndpoint::writeUnauthorizedError(RequestContext& c,
                                         const std::optional<boost::json::value>& id,
                                         std::string_view message) {
  std::string challenge = "Bearer realm=\"mcp-proxy\"";
  if (!auth_.IDP.ServerURL.empty()) {
    challenge += ", authorization_uri=\"" + auth_.IDP.ServerURL + "/oauth/authorize\"";
  }
  challenge += ", resource=\"http://" + server_.Host + ":" + std::to_string(server_.Port) + "\"";
  if (!auth_.SupportedScopes.empty()) {
    std::string scopes;
    for (const auto& s : auth_.SupportedScopes) {
      if (!scopes.empty()) scopes += ' ';
      scopes += s;
    }
    challenge += ", scope=\"" + scopes + "\"";
  }
  c.Header("WWW-Authenticate", challenge);
  c.SetStatus(401);
  WriteJSONRPCError(c, id, kAuthorizationRequired, message);
}

boost::asio::awaitable<void> MCPEndpoint::handleJSONRPC(RequestContext& c) {
  const std::string_view protocolVersion =
      c.GetHeader("Accept").find(kLegacyProtocol) != std::string_view::npos ? kLegacyProtocol
                                                                            : kLatestProtocol;
  // The server has read the whole body before any handler runs; a body it could not read was
  // answered there (400, 413) and never reaches this point.
  auto parsed = common::protocol::ParseRequest(c.Request().body);
  if (!parsed) {
    WriteJSONRPCError(c, std::nullopt, kParseError, "Malformed JSON-RPC request");
    co_return;
  }
  const Request& req = *parsed;
  // An id is echoed as the client wrote it. A number read as a float would not be: 1e400 comes
  // back as null, 1e-400 as 0, 2^64 and 2.50 in another form. Such an id is refused; integers
  // within 64 bits, strings and other JSON values pass.
  if (req.ID && req.ID->is_double()) {
    WriteJSONRPCError(c, std::nullopt, kInvalidRequest,
                      "Invalid Request: a numeric id must be an integer");
    co_return;
  }
  TraceRequest(c.Context(), req);

  auto claims = common::auth::ClaimsFromContext(c.Context());
  if (!claims) {
    logger_.Error("error while getting claims from context", {logf::Err(claims.error())});
    writeUnauthorizedError(c, req.ID, "Authorization required: " + claims.error().Message());
    co_return;
  }

  // The registry the dispatch will read is read beside the session, in the same round trip, and
  // so are the session's upstream bindings when a call will use them.
  MCPSession scope;
  std::optional<common::Result<service::StoredSession>> bound;
  const auto& bindings = mcpHandler_->Upstream()->Bindings();
  const std::string_view named = c.GetHeader("Mcp-Session-Id");
  if (bindings && mcpHandler_->Upstream()->Bound() && IsCall(req.Method) && !named.empty()) {
    auto ex = co_await asio::this_coro::executor;
    auto want = mcpHandler_->registryReadFor(req, c.Context(), *claims)
                    .value_or(CallView(req.Method, claims->UserID));
    auto [order, sessionFailed, session, readFailed, view, bindingsFailed, read] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, BindSession(&binder_, c.Context(), c, *claims, req), asio::deferred),
            asio::co_spawn(ex, mcpHandler_->readRegistry(c.Context(), want), asio::deferred),
            asio::co_spawn(ex, ReadBindings(bindings, c.Context(), std::string(named)),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (sessionFailed) std::rethrow_exception(sessionFailed);
    if (readFailed) std::rethrow_exception(readFailed);
    if (bindingsFailed) std::rethrow_exception(bindingsFailed);
    bound = std::move(session);
    scope.View = std::move(view);
    scope.ViewFor = std::move(want);
    scope.Bindings = std::move(read);
  } else if (auto want = mcpHandler_->registryReadFor(req, c.Context(), *claims)) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, sessionFailed, session, readFailed, view] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, BindSession(&binder_, c.Context(), c, *claims, req), asio::deferred),
            asio::co_spawn(ex, mcpHandler_->readRegistry(c.Context(), *want), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    if (sessionFailed) std::rethrow_exception(sessionFailed);
    if (readFailed) std::rethrow_exception(readFailed);
    bound = std::move(session);
    scope.View = std::move(view);
    scope.ViewFor = std::move(*want);
  } else {
    bound = co_await binder_.Bind(c.Context(), c, *claims, req);
  }
  if (!*bound) co_return;
  const model::Session session = (*bound)->Session;
  ClientStream stream(c, logger_, session.ID);
  scope.ID = session.ID;
  scope.Loaded = std::move(**bound);
  scope.Stream = &stream;
  const common::Context ctx = c.Context();

  // The client answers a request an upstream sent it: the answer goes to the upstream that asked
  // and is acknowledged whatever came of that; only a failure to send it is the client's error.
  if (IsClientAnswer(req)) {
    auto outcome = co_await mcpHandler_->answerQuestion(ctx, req, session);
    if (!outcome.found) {
      logger_.Error(
          "No active elicitation context in session",
          {logf::String("session_id", session.ID), logf::String("user_id", session.UserID)});
      c.Header("Mcp-Session-Id", session.ID);
      c.Data(200, "application/json",
             common::protocol::Encode(ErrorResponse(
                 req.ID, kInvalidRequest, "no active elicitation context found in session")));
      co_return;
    }
    if (!outcome.message) {
      WriteJSONRPCError(c, req.ID, kHandlerError,
                        "Handler error: " + outcome.message.error().Message());
      co_return;
    }
    c.Header("Mcp-Session-Id", session.ID);
    c.Header("Connection", "keep-alive");
    if (auto action = ElicitationAction(req); !action.empty()) {
      c.Data(202, "application/json",
             common::protocol::Encode(Message(
                 ResultResponse(req.ID, boost::json::object{{std::string(action), true}}))));
    } else {
      c.SetStatus(202);
    }
    co_return;
  }
  // A notification of the client is acknowledged without an answer, as the transport
  // prescribes: an SDK client opens its `GET /mcp` stream only once its `initialized`
  // notification got 202. A cancellation is passed to the upstream session of the call it names.
  if (!req.ID &&
      (req.Method == "notifications/initialized" || req.Method == "notifications/cancelled")) {
    if (req.Method == "notifications/cancelled")
      co_await mcpHandler_->cancelCall(ctx, req, session);
    c.Header("Mcp-Session-Id", session.ID);
    c.SetStatus(202);
    co_return;
  }

  Message answer;
  if (req.Method == "initialize") {
    answer = InitializeAnswer(req, protocolVersion, mcpHandler_->Upstream()->Bound());
  } else if (req.Method == "notifications/initialized") {
    answer = ResultResponse(req.ID, boost::json::value("initialized"));
  } else if (req.Method == "ping") {
    answer = PingAnswer(req);
  } else {
    // No exception of one upstream or one request goes further than its own answer.
    std::optional<common::Result<Message>> result;
    try {
      result = co_await mcpHandler_->HandleRequest(ctx, req, scope);
    } catch (const std::exception& e) {
      logger_.Error("Failed to handle MCP request",
                    {logf::BoundedString("method", req.Method), logf::String("error", e.what())});
      result =
          common::Result<Message>(Message(ErrorResponse(req.ID, kInternalError, "internal error")));
    }
    auto& dispatched = *result;
    if (dispatched) {
      answer = std::move(*dispatched);
    } else {
      // A request cut short by the proxy's stop says so, not what the cut did to its upstream.
      const auto& why = c.Interrupted() ? c.Interrupted() : dispatched.error();
      if (!stream.Streaming()) {
        WriteJSONRPCError(c, req.ID, kHandlerError, "Handler error: " + why.Message());
        co_return;
      }
      answer = ErrorResponse(req.ID, kHandlerError, "Handler error: " + why.Message());
    }
  }

  // Messages went to the client before the answer: the answer is the stream's last event.
  if (stream.Streaming()) {
    std::string text = common::protocol::Encode(std::move(answer));
    text.pop_back();  // the answer form's final line feed
    if (auto err = co_await stream.Send(text)) {
      logger_.Error("Failed to encode response", {logf::Err(err)});
    }
    co_return;
  }
  c.Header("Mcp-Session-Id", session.ID);
  c.Data(200, "application/json", common::protocol::Encode(std::move(answer)));
}

boost::asio::awaitable<void> MCPEndpoint::handleDelete(RequestContext& c) {
  auto claims = common::auth::ClaimsFromContext(c.Context());
  if (!claims) {
    logger_.Error("error while getting claims from context", {logf::Err(claims.error())});
    writeUnauthorizedError(c, std::nullopt, "Authorization required: " + claims.error().Message());
    co_return;
  }
  const std::string id(c.GetHeader("Mcp-Session-Id"));
  if (id.empty()) {
    c.SetStatus(400);
    WriteJSONRPCError(c, std::nullopt, kInvalidRequest,
                      "Bad Request: Mcp-Session-Id header is required");
    co_return;
  }
  if (!co_await binder_.LoadOwn(c.Context(), c, id, *claims, std::nullopt)) co_return;
  // The session goes first, so that no call binds a new upstream session to it meanwhile.
  if (auto removed = co_await sessions_->DeleteSession(c.Context(), id); !removed) {
    logger_.Error("Failed to delete session",
                  {logf::String("session_id", id), logf::Err(removed.error())});
    WriteJSONRPCError(c, std::nullopt, kInternalError, "Failed to delete session");
    co_return;
  }
  co_await mcpHandler_->endClientSession(c.Context().WithoutCancel(), id);
  logger_.Info("Session ended by the client", {logf::String("session_id", id)});
  c.SetStatus(200);
}

}  // namespace quorvex::proxy::handler
