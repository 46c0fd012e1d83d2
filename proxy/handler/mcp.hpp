// The MCP method dispatcher: every POSTed JSON-RPC message that the endpoint does not answer
// itself. It checks the client session, answers the list methods from the registry filtered for
// the user (list_answers.hpp), answers `logging/setLevel`, hands the item calls and completions
// to the forwarder (forward.hpp), which relays what the upstream sends on the call's event stream
// (relay.hpp), carries the client's answers to the upstreams' requests and its cancellations
// upstream, and answers everything else "method not implemented".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/auth/claims.hpp"
#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"
#include "common/vault/client.hpp"
#include "common/vault/vault_config.hpp"
#include "proxy/config/config.hpp"
#include "proxy/handler/forward.hpp"
#include "proxy/handler/list_answers.hpp"
#include "proxy/handler/mcp_answers.hpp"
#include "proxy/handler/mcp_session.hpp"
#include "proxy/handler/relay.hpp"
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

class MCPHandler {
 public:
  // `vault` is the process-wide Vault client: the per-user clients of the calls share its
  // connections. `upstream` holds the upstream sessions over the process's upstream MCP client
  // (per call over a client of its own when absent).
  MCPHandler(common::logger::Logger logger, std::shared_ptr<service::SessionManager> sessions,
             std::shared_ptr<service::CacheManager> cache,
             std::shared_ptr<service::Discovery> discovery,
             std::shared_ptr<service::ProxyService> userService, config::AuthConfig authConfig,
             common::vault::Config vaultConfig, std::shared_ptr<common::vault::Client> vault,
             std::shared_ptr<upstream::UpstreamSessions> upstream);

  // Dispatches one message; an error becomes -32099 "Handler error: " at the endpoint.
  asio::awaitable<common::Result<Message>> HandleRequest(const common::Context& ctx,
                                                         const Request& req,
                                                         const MCPSession& scope);

  // Only callers in one of the configured admin groups may change the process's level.
  common::Result<Message> loggingSetLevel(const common::Context& ctx, const Request& req);

  // What the dispatch of `req` will read of the registry, so that the endpoint can read it
  // together with the session; nullopt for methods that read none.
  std::optional<service::ViewRequest> registryReadFor(const Request& req,
                                                      const common::Context& ctx,
                                                      const common::auth::Claims& claims) const;
  asio::awaitable<std::shared_ptr<const service::RegistryView>> readRegistry(
      common::Context ctx, service::ViewRequest want);

  // ---- Requests of the upstream servers, and the client's answers (relay.hpp) ----

  asio::awaitable<CallRelay::AnswerOutcome> answerQuestion(const common::Context& ctx,
                                                           const Request& req,
                                                           const model::Session& session) {
    return relay_->AnswerQuestion(ctx, req, session);
  }
  asio::awaitable<bool> cancelCall(const common::Context& ctx, const Request& req,
                                   const model::Session& session) {
    return relay_->CancelCall(ctx, req, session);
  }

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
  common::logger::Logger logger_;
  std::shared_ptr<service::SessionManager> sessionManager_;
  std::shared_ptr<service::CacheManager> cache_;
  config::AuthConfig authConfig_;
  std::shared_ptr<upstream::UpstreamSessions> upstream_;
  std::shared_ptr<upstream::UserSecrets> secrets_;
  std::shared_ptr<StreamRelays> relays_ = std::make_shared<StreamRelays>();
  StreamRelayDeps relayDeps_;
  std::shared_ptr<CallRelay> relay_;
  ListAnswers lists_;
  CallForwarder forwarder_;
};

}  // namespace quorvex::proxy::handler
