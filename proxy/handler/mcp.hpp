// The MCP method dispatcher: every POSTed JSON-RPC message that the endpoint does not answer
// itself. It checks the client session, answers the list methods from the registry filtered for
// the user, answers `logging/setLevel`, hands the item calls and completions to the forwarder
// (which relays what the upstream sends on the call's event stream), carries the client's answers
// to the upstreams' requests and its cancellations upstream, and answers everything else "method
// not implemented".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/auth/claims.hpp"
#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/client.hpp"
#include "common/logger/logger.hpp"
#include "common/protocol/jsonrpc.hpp"
#include "common/vault/client.hpp"
#include "common/vault/vault_config.hpp"
#include "proxy/config/config.hpp"
#include "proxy/handler/call_route.hpp"
#include "proxy/handler/sse.hpp"
#include "proxy/handler/stream_relay.hpp"
#include "proxy/model/session.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/service.hpp"
#include "proxy/service/sessions/session_manager.hpp"
#include "proxy/service/upstream/consul_discovery.hpp"
#include "proxy/service/upstream/item_discovery.hpp"
#include "proxy/service/upstream/upstream_sessions.hpp"
#include "proxy/service/upstream/user_secrets.hpp"

namespace quorvex::proxy::handler {

namespace asio = boost::asio;
namespace upstream = service::upstream;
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

// The client session of one MCP request, bound by the endpoint: its id ("session_id" of the
// request context) and the record the endpoint loaded, which the dispatcher uses instead of
// loading it again.
struct MCPSession {
  std::string ID;
  std::optional<service::StoredSession> Loaded;
  // The registry as read for the request beside the session (`ViewFor` says which parts), so
  // that the dispatcher need not read it again.
  std::shared_ptr<const service::RegistryView> View;
  service::ViewRequest ViewFor;
  // The client session's upstream bindings, read beside the session when they are kept.
  std::optional<std::vector<std::pair<std::string, upstream::Binding>>> Bindings;
  // The answer of the client's POST, which becomes an event stream when messages precede it.
  ClientStream* Stream = nullptr;
};
struct MCPSessionKey {
  using type = MCPSession;
};

common::Context WithMCPSession(const common::Context& ctx, MCPSession session);
// The client session id of the context; empty when none was bound.
std::string_view SessionIDFromContext(const common::Context& ctx);

// The most notifications an upstream may send before its answer when the client takes no event
// stream (they are skipped then): beyond it the call fails rather than keep a core busy.
inline constexpr std::size_t kMaxSkippedNotifications = 1000;

// Whether a POSTed message is the client's answer to a request of the server's: a response (no
// method, an id, and a result or an error).
bool IsClientAnswer(const Request& req);

class MCPHandler {
 public:
  // `vault` is the process-wide Vault client: the per-user clients of the calls share its
  // connections. `upstream` holds the upstream sessions over the process's upstream MCP client
  // (per call over a client of its own when absent).
  MCPHandler(common::logger::Logger logger, std::shared_ptr<service::SessionManager> sessions,
             std::shared_ptr<service::CacheManager> cache,
             std::shared_ptr<service::Discovery> discovery,
             std::shared_ptr<service::ProxyService> userService,
             std::shared_ptr<service::ItemManager> itemManager, config::AuthConfig authConfig,
             common::vault::Config vaultConfig, std::shared_ptr<common::vault::Client> vault,
             std::shared_ptr<upstream::UpstreamSessions> upstream);

  // Dispatches one message; an error becomes -32099 "Handler error: " at the endpoint.
  asio::awaitable<common::Result<Message>> HandleRequest(const common::Context& ctx,
                                                         const Request& req);

  asio::awaitable<common::Result<Message>> toolsList(const common::Context& ctx,
                                                     const Request& req);
  asio::awaitable<common::Result<Message>> promptsList(const common::Context& ctx,
                                                       const Request& req);
  asio::awaitable<common::Result<Message>> resourcesList(const common::Context& ctx,
                                                         const Request& req);
  asio::awaitable<common::Result<Message>> resourceTemplatesList(const common::Context& ctx,
                                                                 const Request& req);
  // Only callers in one of the configured admin groups may change the process's level.
  common::Result<Message> loggingSetLevel(const common::Context& ctx, const Request& req);
  // The one "Authorization failed" answer (-32014), logged as "Authorization Error".
  Message authorizationError(const Request& req, const common::Error& err,
                             std::string_view context) const;

  asio::awaitable<common::Result<Message>> forwardToMCPServer(const common::Context& ctx,
                                                              const Request& req,
                                                              const model::Session& session);
  // What the dispatch of `req` will read of the registry, so that the endpoint can read it
  // together with the session; nullopt for methods that read none.
  std::optional<service::ViewRequest> registryReadFor(const Request& req,
                                                      const common::Context& ctx,
                                                      const common::auth::Claims& claims) const;
  asio::awaitable<std::shared_ptr<const service::RegistryView>> readRegistry(
      common::Context ctx, service::ViewRequest want);

  // ---- Requests of the upstream servers, and the client's answers ----

  // The client's answer (`IsClientAnswer`) to a request an upstream sent it: sent to the upstream
  // session that asked, under the upstream's own id, with nothing of the client's message but
  // the answer. `found` is false when no such request waits in the session (never asked,
  // answered already, expired); then nothing is sent.
  struct AnswerOutcome {
    bool found = false;
    common::Result<Message> message = Message();
  };
  asio::awaitable<AnswerOutcome> answerQuestion(const common::Context& ctx, const Request& req,
                                                const model::Session& session);
  // The client's `notifications/cancelled`: passed to the upstream session of the call it names
  // when that call is in flight. False when it is not.
  asio::awaitable<bool> cancelCall(const common::Context& ctx, const Request& req,
                                   const model::Session& session);

  // An upstream answer that is an event stream, relayed: notifications and the upstream's
  // requests (the latter under ids of the proxy's, the platform choice of an elicitation narrowed
  // to the `configuredAdapters` the user prefers) go to the client's event stream as they come,
  // when the client takes one; the call's answer is returned. Without an event stream the
  // notifications are skipped and the requests answered upstream with an error.
  asio::awaitable<common::Result<Message>> relayCallStream(
      const common::Context& ctx, const Request& req, const model::ServerStartedEvent& server,
      std::unique_ptr<common::http::StreamedResponse> resp,
      std::shared_ptr<upstream::UpstreamSession> upstreamSession, const model::Session& session,
      const upstream::UpstreamTarget& target, const std::vector<std::string>& configuredAdapters);

  // ---- The end of a client session ----

  // Ends the client session `sessionID` of the caller: the upstream sessions bound to it, ended
  // with the caller's secrets where a server needs them.
  asio::awaitable<void> endClientSession(const common::Context& ctx, const std::string& sessionID);
  const std::shared_ptr<upstream::UpstreamSessions>& Upstream() const { return upstream_; }

  // ---- The upstreams' own streams ----

  // Relays the upstream streams of the client session `sessionID` (its bound upstream sessions)
  // to the client's detached `GET /mcp` stream, on `ex` (the stream's thread); `identity` carries
  // the caller's identity. The returned function ends the relay.
  std::function<void()> StartStreamRelay(asio::any_io_executor ex, std::string sessionID,
                                         common::Context identity,
                                         std::shared_ptr<common::http::DetachedStream> stream);

 private:
  template <class T>
  struct ListKind;
  template <class T>
  asio::awaitable<common::Result<Message>> itemsList(const common::Context& ctx, const Request& req,
                                                     const ListKind<T>& kind);
  // The registry parts `want` names: those the endpoint read for this request, or read now.
  asio::awaitable<service::RegistryView> registry(const common::Context& ctx,
                                                  const service::ViewRequest& want);
  // The session of the request: the one the endpoint bound, or loaded by its id.
  asio::awaitable<common::Result<model::Session>> session(const common::Context& ctx,
                                                          std::string_view id);

  // The caller's secrets for a server that requires them, read by `caller`. A failure the client
  // is told as an answer comes as `answer`, one that fails the request as `failure` (both logged).
  struct SecretsOutcome {
    std::optional<upstream::ServerSecrets> secrets;
    std::optional<Message> answer;
    common::Error failure;
  };
  asio::awaitable<SecretsOutcome> serverSecrets(const Request& req, const std::string& serverID,
                                                upstream::UserSecrets::Caller& caller);

  common::logger::Logger logger_;
  std::shared_ptr<service::SessionManager> sessionManager_;
  std::shared_ptr<service::CacheManager> cache_;
  std::shared_ptr<service::Discovery> discovery_;
  std::shared_ptr<service::ProxyService> userService_;
  std::shared_ptr<service::ItemManager> itemManager_;
  config::AuthConfig authConfig_;
  std::shared_ptr<upstream::UpstreamSessions> upstream_;
  std::shared_ptr<upstream::UserSecrets> secrets_;
  StreamRelayDeps relayDeps_;
  std::shared_ptr<StreamRelays> relays_ = std::make_shared<StreamRelays>();
};

}  // namespace quorvex::proxy::handler
