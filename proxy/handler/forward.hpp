// Forwarding of item calls to the upstream server that owns the item.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "proxy/config/config.hpp"
#include "proxy/handler/mcp_answers.hpp"
#include "proxy/handler/mcp_session.hpp"
#include "proxy/handler/relay.hpp"
#include "proxy/handler/stream_relay.hpp"
#include "proxy/model/session.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/upstream/consul_discovery.hpp"
#include "proxy/service/upstream/upstream_sessions.hpp"
#include "proxy/service/upstream/user_secrets.hpp"

namespace quorvex::proxy::handler {

// What a forwarder works with: the registry, Consul for the platform's own servers, the upstream
// sessions, the caller's secrets, the client streams held here, the relay of the calls' event
// streams, and the identity provider the authorization answers name.
struct CallForwarderDeps {
  common::logger::Logger logger;
  std::shared_ptr<service::CacheManager> cache;
  std::shared_ptr<service::Discovery> discovery;
  std::shared_ptr<service::upstream::UpstreamSessions> upstream;
  std::shared_ptr<service::upstream::UserSecrets> secrets;
  std::shared_ptr<StreamRelays> relays;
  std::shared_ptr<CallRelay> relay;
  config::AuthConfig auth;
};

class CallForwarder {
 public:
  explicit CallForwarder(CallForwarderDeps deps);

  // Sends the call `req` of the client session `session` (bound by `scope`) to the server that
  // owns its item and returns the server's answer, or the answer that refuses the call.
  boost::asio::awaitable<common::Result<Message>> Forward(const common::Context& ctx,
                                                          const Request& req,
                                                          const model::Session& session,
                                                          const MCPSession& scope);

 private:
  CallForwarderDeps deps_;
};

}  // namespace quorvex::proxy::handler
