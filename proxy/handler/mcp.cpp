/*
 * Routes the MCP requests of a client session: lists go to ListAnswers, calls to the
 * CallForwarder, and the log level is changed here. HandleRequest loads the session before it
 * looks at the method. registryReadFor and readRegistry let a caller fetch the registry view for a
 * request, which then travels in the session scope. The handler also starts the relays of client
 * streams and ends a client session's upstream sessions. These parts share one upstream session
 * store, one secrets service and one set of relays.
 */
#include "proxy/handler/mcp.hpp"

#include <algorithm>
#include <boost/json/object.hpp>

#include "common/auth/user_context.hpp"
#include "proxy/handler/call_route.hpp"

namespace quorvex::proxy::handler {

namespace logf = common::logger;
using common::protocol::ErrorResponse;

// Members are initialized in the order the class declares them, whatever the order written here.
// logger_, cache_, upstream_, secrets_, relays_ and relay_ must therefore be declared before the
// members built from them. Without a given `upstream`, the handler makes its own store in per-call
// mode.
MCPHandler::MCPHandler(logf::Logger logger, std::shared_ptr<service::SessionManager> sessions,
                       std::shared_ptr<service::CacheManager> cache,
                       std::shared_ptr<service::Discovery> discovery,
                       std::shared_ptr<service::ProxyService> userService,
                       config::AuthConfig authConfig, common::vault::Config vaultConfig,
                       std::shared_ptr<common::vault::Client> vault,
                       std::shared_ptr<upstream::UpstreamSessions> upstream)
    : logger_(std::move(logger)),
      sessionManager_(std::move(sessions)),
      cache_(std::move(cache)),
      authConfig_(std::move(authConfig)),
      upstream_(upstream ? std::move(upstream)
                         : std::make_shared<upstream::UpstreamSessions>(
                               config::UpstreamSessionMode::PerCall, upstream::NewMCPClient(),
                               nullptr, logger_)),
      secrets_(std::make_shared<upstream::UserSecrets>(cache_, std::move(vaultConfig),
                                                       std::move(vault), logger_)),
      relay_(std::make_shared<CallRelay>(logger_, cache_, upstream_, secrets_)),
      lists_(logger_, sessionManager_, std::move(userService), authConfig_),
      forwarder_({.logger = logger_,
                  .cache = cache_,
                  .discovery = std::move(discovery),
                  .upstream = upstream_,
                  .secrets = secrets_,
                  .relays = relays_,
                  .relay = relay_,
                  .auth = authConfig_}) {
  // Upstream streams live as long as the client's: no exchange limit.
  common::http::ClientOptions streams;
  streams.Name = "upstream MCP streams";
  relayDeps_ = {upstream_, std::make_shared<common::http::Client>(streams), secrets_, logger_};
}

// The relay is registered before it starts, so it can already be found in relays_ when its work
// begins. The caller ends it by calling the returned function, which stops the relay and then
// removes it.
std::function<void()> MCPHandler::StartStreamRelay(
    asio::any_io_executor ex, std::string sessionID, common::Context identity,
    std::shared_ptr<common::http::DetachedStream> stream) {
  auto relay = std::make_shared<SessionStreamRelay>(relayDeps_, std::move(ex), std::move(sessionID),
                                                    std::move(identity), std::move(stream));
  relays_->Add(relay);
  relay->Start();
  // Captures shared pointers and not `this`, so the function still works if the handler is
  // destroyed first.
  return [relay, relays = relays_] {
    relay->Stop();
    relays->Remove(relay.get());
  };
}

asio::awaitable<void> MCPHandler::endClientSession(const common::Context& ctx,
                                                   const std::string& sessionID) {
  // One login for the servers whose ends need the caller's secrets, made when the first needs it.
  auto caller = secrets_->Of(ctx, upstream::LoginLog::Quiet);
  // The lambda refers to `caller` in this coroutine's frame. That holds during the co_await below,
  // but a copy kept beyond it would refer to a dead object.
  upstream::SecretsLookup secretsOf =
      [&](const std::string& serverID) -> asio::awaitable<std::optional<upstream::ServerSecrets>> {
    co_return (co_await caller.ForServer(serverID)).Secrets;
  };
  co_await upstream_->EndClientSession(ctx, sessionID, secretsOf);
}

// Tells which registry parts to read for a request, or nothing when its method needs none. The
// methods tested here must stay in step with those HandleRequest dispatches.
std::optional<service::ViewRequest> MCPHandler::registryReadFor(
    const Request& req, const common::Context& ctx, const common::auth::Claims& claims) const {
  const std::string& m = req.Method;
  // A client's answer to an upstream's request is no call.
  if (IsClientAnswer(req)) return std::nullopt;
  if (m == "tools/list" || m == "prompts/list" || m == "resources/list" ||
      m == "resources/templates/list") {
    const auto* user = common::auth::UserOf(ctx);
    if (!user) return std::nullopt;
    // Must equal the request that ListAnswers compares with the scope's ViewFor; otherwise the
    // view read in advance is not used.
    return service::ListView(user->ID, m == "tools/list", m == "prompts/list",
                             m == "resources/list", m == "resources/templates/list");
  }
  // A call is made in a session of the token's user (the endpoint refuses any other).
  if (m == "tools/call" || m == "prompts/get" || m == "resources/read" ||
      m == "completion/complete" || (upstream_->Bound() && IsSubscription(m))) {
    return CallView(m, claims.UserID);
  }
  return std::nullopt;
}

// Takes its arguments by value, so they are kept in the coroutine's frame and the caller's
// originals may go away before the read ends.
asio::awaitable<std::shared_ptr<const service::RegistryView>> MCPHandler::readRegistry(
    common::Context ctx, service::ViewRequest want) {
  co_return std::make_shared<const service::RegistryView>(co_await cache_->View(ctx, want));
}

asio::awaitable<common::Result<Message>> MCPHandler::HandleRequest(const common::Context& ctx,
                                                                   const Request& req,
                                                                   const MCPSession& scope) {
  const std::string methodContext = "method:" + req.Method;
  const std::string_view id = scope.ID;
  if (id.empty()) {
    logger_.Error("Session ID not found in context");
    co_return AuthorizationError(logger_, authConfig_, req,
                                 common::NewError("authorization required"), methodContext);
  }
  // Every method needs a valid session, so one that is not implemented is also refused with an
  // authorization error when the session fails.
  auto s = co_await SessionOf(ctx, scope, *sessionManager_);
  if (!s) {
    logger_.Error("Failed to get session", {logf::String("session_id", id), logf::Err(s.error())});
    co_return AuthorizationError(logger_, authConfig_, req,
                                 common::Errorf("session validation failed: {}", s.error()),
                                 methodContext);
  }

  const std::string& m = req.Method;
  if (m == "tools/list") co_return co_await lists_.Tools(ctx, req, scope);
  if (m == "prompts/list") co_return co_await lists_.Prompts(ctx, req, scope);
  if (m == "resources/list") co_return co_await lists_.Resources(ctx, req, scope);
  if (m == "resources/templates/list") co_return co_await lists_.ResourceTemplates(ctx, req, scope);
  // Subscriptions are forwarded only while upstream sessions are bound; otherwise they fall
  // through to "method not implemented".
  if (m == "tools/call" || m == "prompts/get" || m == "resources/read" ||
      m == "completion/complete" || (upstream_->Bound() && IsSubscription(m))) {
    co_return co_await forwarder_.Forward(ctx, req, *s, scope);
  }
  if (m == "logging/setLevel") co_return loggingSetLevel(ctx, req);
  co_return Message(ErrorResponse(req.ID, kMethodNotFound, "method not implemented"));
}

common::Result<Message> MCPHandler::loggingSetLevel(const common::Context& ctx,
                                                    const Request& req) {
  const auto* user = common::auth::UserOf(ctx);
  const auto& admins = authConfig_.AdminGroups;
  // Finds the first of the user's groups that is also an admin group: groups {dev, ops} with
  // admins {ops} pass. With no admin groups configured, nothing is found and everyone is refused.
  if (!user || std::ranges::find_first_of(user->Groups, admins) == user->Groups.end()) {
    return AuthorizationError(logger_, authConfig_, req,
                              common::NewError("not a member of an admin group"),
                              "method:logging/setLevel");
  }
  if (req.Params && !req.Params->is_object()) {
    return Message(ErrorResponse(req.ID, kInvalidParams, "Invalid params format"));
  }
  // Absent params pass the check above and end here as a missing level.
  const boost::json::value* level =
      req.Params ? req.Params->as_object().if_contains("level") : nullptr;
  if (!level || !level->is_string()) {
    return Message(ErrorResponse(req.ID, kInvalidParams, "Invalid or missing 'level' parameter"));
  }
  // Read before the change, since the log line below needs the old value.
  const std::string previous = logger_.GetLevel();
  const std::string requested(level->get_string());
  // A returned error means the level was not accepted; its message goes to the client as invalid
  // params.
  if (auto err = logger_.SetLevel(requested)) {
    return Message(ErrorResponse(req.ID, kInvalidParams, err.Message()));
  }
  logger_.Info("Logging level updated",
               {logf::String("new_level", requested), logf::String("previous_level", previous)});
  return Message(common::protocol::ResultResponse(req.ID, boost::json::object()));
}

}  // namespace quorvex::proxy::handler
