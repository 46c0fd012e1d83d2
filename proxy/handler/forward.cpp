/*
 * Forwards one client call to the upstream server that owns the item it names and turns the
 * upstream's reply into the client's answer. Control runs straight down: routing from the registry
 * view, choice of an instance URL, secrets, the upstream session, the send, then the reading of
 * the reply as an event stream or as a single JSON body. Each stage can end the call early, so
 * later stages rely on what earlier ones established. Failures leave in two forms: a ready
 * JSON-RPC error message, or a failed result that the caller has to turn into an answer.
 */
#include "proxy/handler/forward.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "common/auth/user_context.hpp"
#include "common/http/url.hpp"
#include "common/json/json.hpp"
#include "common/telemetry/http_tracing.hpp"
#include "proxy/handler/call_route.hpp"
#include "proxy/handler/call_secrets.hpp"
#include "proxy/handler/mcp_session.hpp"

namespace quorvex::proxy::handler {

namespace asio = boost::asio;
namespace logf = common::logger;
namespace upstream = service::upstream;
using common::protocol::ErrorResponse;

namespace {

// The error built here travels as a successful result: the caller receives a finished message with
// the request's id and the given code, and does not see a failure.
Message Answer(const Request& req, std::int64_t code, std::string message) {
  return ErrorResponse(req.ID, code, std::move(message));
}

}  // namespace

CallForwarder::CallForwarder(CallForwarderDeps deps) : deps_(std::move(deps)) {}

// The order matters: the URL must be known before the session is acquired, and the secrets before
// both the session and the injection. References and pointers into `view`, `route`, `secrets` and
// `scope` are held across the awaits, so these must stay in place until the call returns.
asio::awaitable<common::Result<Message>> CallForwarder::Forward(const common::Context& ctx,
                                                                const Request& req,
                                                                const model::Session& session,
                                                                const MCPSession& scope) {
  // One round trip for the registry: the owner's name, its record and the user's switches.
  auto view = co_await RegistryFor(ctx, scope, *deps_.cache, CallView(req.Method, session.UserID));
  // A registry Redis could not give is no proof that no server has the item.
  if (view.Err) {
    deps_.logger.Error("Failed to read the registry",
                       {logf::BoundedString("method", req.Method), logf::Err(view.Err)});
    co_return Answer(req, kInternalError, "Failed to get MCP servers");
  }
  // The groups of the token that makes the call, not those the session began with: a user taken
  // out of a group loses its servers at once.
  const auto* user = common::auth::UserOf(ctx);
  // The session's groups count only when the context carries no user. A user whose token has an
  // empty group list is routed with that empty list.
  auto route = RouteCall(req, view, user ? user->Groups : session.Groups);
  const std::string& name = route.Name;
  switch (route.Refused) {
    using enum CallRoute::Refusal;
    // The one case that leaves the switch. The others return, so `route.Server` is dereferenced
    // below only for a call that was not refused.
    case None:
      break;
    case NoOwner:
      if (!route.Malformed.empty()) deps_.logger.Warn(route.Malformed);
      deps_.logger.Warn("No MCP servers available", {logf::BoundedString("method", req.Method)});
      co_return Answer(req, kNoServers, "no mcp servers available");
    case NotCached:
      deps_.logger.Error("Server not found in cache", {logf::String("server_name", name)});
      co_return Answer(req, kInternalError, "server not available");
    case GroupDenied:
      deps_.logger.Warn("Group permission check failed", {logf::String("server_name", name)});
      co_return AuthorizationError(
          deps_.logger, deps_.auth, req,
          common::Errorf("access denied: group not permitted for server {}", name),
          "user:" + session.UserID);
    case Disabled:
      co_return Answer(req, kInvalidRequest, "server is disabled");
  }
  // The view, and so the record, lives as long as the call.
  const model::ServerStartedEvent& server = *route.Server;

  common::telemetry::SetMCPAttributes(ctx, {.Server = name});
  // The upstream calls' spans name the method and the server.
  const common::Context traced =
      common::telemetry::WithMCPAttributes(ctx, {.Method = req.Method, .Server = name});
  // The forwarded call and the Consul query do not follow the client's cancellation.
  const common::Context detached = traced.WithoutCancel();
  // Points either at the cached record's URLs or at `healthy`, which is declared at this level so
  // that it outlives the block that fills it.
  const std::vector<std::string>* instances = &server.EndpointURLs;
  common::Result<std::vector<std::string>> healthy = std::vector<std::string>();
  if (server.IsQuorvexInstance && deps_.discovery) {
    healthy = co_await deps_.discovery->HealthyInstances(detached, name);
    // Only a failed query falls back to the cached URLs. A query that succeeds with an empty list
    // replaces them: with two cached URLs and no healthy instance, the call ends below with
    // "server endpoint not available".
    if (healthy) {
      instances = &*healthy;
    } else {
      deps_.logger.Warn("Failed to get healthy endpoints from Consul, trying cached endpoints",
                        {logf::String("server_name", name), logf::Err(healthy.error())});
    }
  }
  if (instances->empty()) {
    deps_.logger.Error("No endpoints available", {logf::String("server_name", name)});
    co_return Answer(req, kInternalError, "server endpoint not available");
  }

  // The client's message goes upstream unchanged in content (id, method, params, _meta).
  std::string body = common::protocol::Marshal(req);
  // The same `url` goes into the request, the session target and the in-flight record, so all
  // three name one instance. The list is known not to be empty here.
  const std::string url = InstanceURL(session.ID, *instances);
  auto made = upstream::NewMCPRequest(req.Method, url, std::move(body));
  if (!made) {
    deps_.logger.Error("Failed to create HTTP request", {logf::Err(made.error())});
    co_return Answer(req, kInternalError, "failed to create HTTP request");
  }
  common::http::ClientRequest call = std::move(*made);

  // Declared outside the block because `target` keeps pointers into it: it must not be moved from
  // or reset while `target` is in use.
  std::optional<upstream::ServerSecrets> secrets;
  if (server.RequiresSecrets) {
    auto caller = deps_.secrets->Of(ctx, upstream::LoginLog::Logged);
    auto got = co_await SecretsForCall(deps_.logger, req, server.ID, caller);
    // Without the secrets there are two ways out: `failure` is returned as an error, `answer` as a
    // ready message for the client. Either comes before an upstream session is acquired.
    if (got.failure) co_return got.failure;
    if (got.answer) co_return std::move(*got.answer);
    secrets = std::move(got.secrets);
  }
  upstream::UpstreamTarget target{.ServerID = server.ID, .URL = url};
  if (secrets) {
    target.Template = &secrets->Template;
    target.Secrets = &secrets->Data.Data;
    target.Fingerprint = upstream::SecretsFingerprint(*secrets);
  }
  upstream::ClientScope client{.SessionID = session.ID, .Capabilities = session.ClientCapabilities};
  // Bindings read ahead are used only if they belong to this session; otherwise `Known` keeps its
  // default.
  if (scope.ID == session.ID && scope.Bindings) client.Known = &*scope.Bindings;

  auto upstreamSession = co_await deps_.upstream->Acquire(traced, client, target);
  if (!upstreamSession) {
    deps_.logger.Error("Failed to initialize MCP session with secrets",
                       {logf::String("server_id", server.ID), logf::Err(upstreamSession.error()),
                        logf::BoundedString("method", req.Method)});
    co_return Answer(req, kInternalError, "failed to initialize MCP session");
  }
  // A session bound just now: the client's stream here opens the upstream's own stream before
  // the call goes, so that what the upstream sends there during the call reaches the client.
  if (deps_.upstream->Bound() && (*upstreamSession)->Opened() && !(*upstreamSession)->Owned()) {
    if (auto relay = deps_.relays->Find(session.ID)) co_await relay->Refresh();
  }
  if (secrets) {
    if (auto err =
            upstream::InjectSecretsIntoRequest(call, secrets->Template, secrets->Data.Data)) {
      deps_.logger.Error("Failed to inject secrets into MCP request",
                         {logf::String("server_id", server.ID), logf::Err(err)});
      co_return err;
    }
  }

  // While the call runs, a cancellation of the client can find its upstream session from any
  // process.
  upstream::CallsInFlight::Ticket tracked;
  // A request without an id is not tracked, as a cancellation would have nothing to name it by.
  // The ticket sits at function level so that it is held through the send and the relay of the
  // stream.
  if (const auto& calls = deps_.upstream->Calls(); calls && req.ID) {
    tracked = calls->Track(co_await asio::this_coro::executor, ctx, session.ID, *req.ID,
                           {server.ID, url, (*upstreamSession)->ID(), server.RequiresSecrets});
  }

  auto resp =
      co_await deps_.upstream->Send(detached, client, target, *upstreamSession, std::move(call));
  if (!resp) {
    deps_.logger.Error(
        "Failed to call MCP server via HTTP",
        {logf::String("endpoint", common::http::RedactURL(url)), logf::Err(resp.error())});
    co_return resp.error();
  }
  // A reference into `resp`: it must not be used once `resp` has been handed to the relay.
  auto& answer = **resp;
  const int status = answer.StatusCode();
  // A substring search, so that a type with parameters, such as "text/event-stream;
  // charset=utf-8", counts as a stream too.
  if (status == 200 &&
      answer.Header().Get("Content-Type").find("text/event-stream") != std::string_view::npos) {
    // The template and data are copied, not moved, since `target` still points at the originals
    // and goes to the relay next.
    auto adapters = service::CacheManager::ConfiguredAdapters(
        secrets ? std::optional(secrets->Template) : std::nullopt,
        secrets ? std::optional<boost::json::object>(secrets->Data.Data) : std::nullopt);
    // The relay gets `ctx`, not `detached`, so it sees the client's cancellation where the send
    // did not. The client's stream is passed only when the scope is that of this session.
    auto message = co_await deps_.relay->RelayCallStream(
        ctx, req, server, std::move(*resp), std::move(*upstreamSession), session, target, adapters,
        scope.ID == session.ID ? scope.Stream : nullptr);
    if (!message) {
      deps_.logger.Error("Failed to handle SSE response",
                         {logf::BoundedString("method", req.Method), logf::Err(message.error())});
    }
    co_return message;
  }
  // Any other 200 is read whole and must parse as one JSON-RPC response; a failure to read or
  // parse it is returned as an error.
  if (status == 200) {
    auto text = co_await upstream::ReadBody(answer);
    if (!text) {
      deps_.logger.Error("Failed to read MCP server response", {logf::Err(text.error())});
      co_return text.error();
    }
    auto parsed = common::protocol::ParseResponse(*text);
    if (!parsed) {
      deps_.logger.Error(
          "Error unmarshalling response",
          {logf::BoundedString("method", req.Method), logf::BoundedString("json_data", *text, 1024),
           logf::Err(parsed.error())});
      co_return parsed.error();
    }
    co_return Message(std::move(*parsed));
  }
  // Every status but 200 ends here: the body is left unread, and the client learns only that the
  // request failed, while the status goes to the log.
  answer.Close();
  deps_.logger.Error(
      "MCP server HTTP request failed",
      {logf::String("endpoint", common::http::RedactURL(url)), logf::Int("status", status),
       logf::Any("request", common::protocol::ToJson(req))});
  co_return Answer(req, kInternalError, "MCP server request failed");
}

}  // namespace quorvex::proxy::handler
