// The MCP method dispatcher: every POSTed JSON-RPC message that the endpoint does not answer
// itself. It checks the client session, passes a client's elicitation reply upstream, answers the
// three list methods from the registry filtered for the user, answers `logging/setLevel`, hands
// the item calls to the forwarder, and answers everything else "method not implemented".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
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
#include "proxy/model/session.hpp"
#include "proxy/service/cache.hpp"
#include "proxy/service/consul.hpp"
#include "proxy/service/items.hpp"
#include "proxy/service/service.hpp"
#include "proxy/service/session_manager.hpp"
#include "proxy/service/upstream/upstream_sessions.hpp"
#include "proxy/service/upstream/user_vault.hpp"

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
};
struct MCPSessionKey {
  using type = MCPSession;
};

common::Context WithMCPSession(const common::Context& ctx, MCPSession session);
// The client session id of the context; empty when none was bound.
std::string_view SessionIDFromContext(const common::Context& ctx);

// What a forwarded call reads of the registry: the servers, the user's switches, and the shared
// and own lists of the call's kind (none for a method without a kind).
service::ViewRequest CallView(std::string_view method, std::string_view userID);

// The sweep of parked elicitation streams nobody collected.
inline constexpr auto kSweepInterval = std::chrono::seconds(30);
inline constexpr auto kParkedStreamLimit = std::chrono::seconds(120);

// An upstream event stream kept open for the client's answer to an elicitation question.
struct PendingElicitation {
  std::unique_ptr<common::http::StreamedResponse> ResponseBody;
  std::string ServerID;
  // The upstream session of the call; one opened for this call alone ends when the entry goes.
  std::shared_ptr<upstream::UpstreamSession> Session;
  std::chrono::system_clock::time_point CreatedAt;
  // Bytes of the stream already read past the question, relayed before the rest.
  std::string Buffered;
};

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
  common::Result<Message> loggingSetLevel(const Request& req);
  // The one "Authorization failed" answer (-32014), logged as "Authorization Error".
  Message authorizationError(const Request& req, const common::Error& err,
                             std::string_view context) const;

  // The upstream server that owns the tool, prompt or resource a call names; empty when none.
  asio::awaitable<std::string> resolveServerName(const common::Context& ctx, const Request& req,
                                                 const model::Session& session);
  // The same over a view that holds the servers and both lists of the call's kind.
  std::string resolveServerName(const Request& req, const service::RegistryView& view) const;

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

  // ---- Parked upstream streams of elicitations ----

  // Parks the upstream stream of a question for the client session, replacing an earlier one.
  void parkElicitation(std::string sessionID, PendingElicitation pending);
  // Takes the parked stream of the client session out of the table.
  std::optional<PendingElicitation> takePendingElicitation(std::string_view sessionID);

  // ---- The end of a client session ----

  // Ends the client session `sessionID` of the caller: its parked stream here and the upstream
  // sessions bound to it, ended with the caller's secrets where a server needs them.
  asio::awaitable<void> endClientSession(const common::Context& ctx, const std::string& sessionID);
  const std::shared_ptr<upstream::UpstreamSessions>& Upstream() const { return upstream_; }
  // Every `kSweepInterval` closes and drops the streams parked longer than `kParkedStreamLimit`,
  // until `ctx` ends.
  asio::awaitable<void> CleanStaleConnections(common::Context ctx);
  // One pass of the sweep at `now`; the number of streams closed.
  std::size_t sweepStaleConnections(std::chrono::system_clock::time_point now);

  // An upstream answer that is an event stream: its first event that is not a notification is
  // either the call's answer (returned, the stream closed) or an `elicitation/create` question
  // (recorded in the session, the stream parked for the relay, the question returned with its
  // platform choice narrowed to `configuredAdapters` the user prefers).
  asio::awaitable<common::Result<Message>> handleSSE(
      const common::Context& ctx, const Request& req, const model::ServerStartedEvent& server,
      std::unique_ptr<common::http::StreamedResponse> resp,
      std::shared_ptr<upstream::UpstreamSession> upstreamSession, const model::Session& session,
      const std::string& upstreamURL, const std::vector<std::string>& configuredAdapters);

  // Sends the client's answer to an elicitation question to the upstream server that asked.
  asio::awaitable<common::Result<Message>> elicitationResponse(const common::Context& ctx,
                                                               const Request& req,
                                                               const model::Session& session);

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

  // A Vault client logged in with the caller's token; on failure the error is logged ("failed to
  // create vault client", "error while authenticating vault client") and returned.
  asio::awaitable<common::Result<upstream::UserVault>> userVault(const common::Context& ctx);
  // The caller's secrets for a server that requires them: its template and the values in Vault.
  // A failure the client is told as an answer comes as `answer`, one that fails the request as
  // `failure` (both logged).
  struct SecretsOutcome {
    std::optional<upstream::ServerSecrets> secrets;
    std::optional<Message> answer;
    common::Error failure;
  };
  asio::awaitable<SecretsOutcome> serverSecrets(const common::Context& ctx, const Request& req,
                                                const std::string& serverID,
                                                const upstream::UserVault* loggedIn = nullptr);

  std::string resolveToolServer(const boost::json::object& params,
                                const service::RegistryView& view) const;
  std::string resolvePromptServer(const boost::json::object& params,
                                  const service::RegistryView& view) const;
  std::string resolveResourceServer(const boost::json::object& params,
                                    const service::RegistryView& view) const;

  common::logger::Logger logger_;
  std::shared_ptr<service::SessionManager> sessionManager_;
  std::shared_ptr<service::CacheManager> cache_;
  std::shared_ptr<service::Discovery> discovery_;
  std::shared_ptr<service::ProxyService> userService_;
  std::shared_ptr<service::ItemManager> itemManager_;
  config::AuthConfig authConfig_;
  common::vault::Config vaultConfig_;
  std::shared_ptr<common::vault::Client> vault_;
  std::shared_ptr<upstream::UpstreamSessions> upstream_;

  std::map<std::string, PendingElicitation> pendingElicitations_;
  std::shared_mutex pendingConnsMu_;
};

}  // namespace quorvex::proxy::handler
