// The call scope of an MCP request: the client session the endpoint bound it to, and what was
// read beside it, handed to the dispatcher and its units as a parameter so that none of them
// reads the session or the registry again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "proxy/handler/sse.hpp"
#include "proxy/model/session.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/sessions/session_manager.hpp"
#include "proxy/service/upstream/session_bindings.hpp"

namespace quorvex::proxy::handler {

// The client session of one MCP request, bound by the endpoint: its id and the record the
// endpoint loaded.
struct MCPSession {
  std::string ID;
  std::optional<service::StoredSession> Loaded;
  // The registry as read for the request beside the session (`ViewFor` says which parts).
  std::shared_ptr<const service::RegistryView> View;
  service::ViewRequest ViewFor;
  // The client session's upstream bindings, read beside the session when they are kept.
  std::optional<std::vector<std::pair<std::string, service::upstream::Binding>>> Bindings;
  // The answer of the client's POST, which becomes an event stream when messages precede it.
  ClientStream* Stream = nullptr;
};

// The session of `scope`: the record the endpoint loaded, or loaded from `sessions`.
boost::asio::awaitable<common::Result<model::Session>> SessionOf(const common::Context& ctx,
                                                                 const MCPSession& scope,
                                                                 service::SessionManager& sessions);
// The registry parts `want` names: those the endpoint read beside the session, or read now.
boost::asio::awaitable<service::RegistryView> RegistryFor(const common::Context& ctx,
                                                          const MCPSession& scope,
                                                          service::CacheManager& cache,
                                                          const service::ViewRequest& want);

}  // namespace quorvex::proxy::handler
