// The client session an MCP request is bound to, as the endpoint hands it to the dispatcher in
// the request's context: the session record and what was read of the registry beside it, so
// that the dispatch reads neither again.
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
  std::optional<std::vector<std::pair<std::string, service::upstream::Binding>>> Bindings;
  // The answer of the client's POST, which becomes an event stream when messages precede it.
  ClientStream* Stream = nullptr;
};
struct MCPSessionKey {
  using type = MCPSession;
};

common::Context WithMCPSession(const common::Context& ctx, MCPSession session);
// The client session id of the context; empty when none was bound.
std::string_view SessionIDFromContext(const common::Context& ctx);

// The session `id`: the one the endpoint bound, or loaded from `sessions`.
boost::asio::awaitable<common::Result<model::Session>> BoundSession(
    const common::Context& ctx, service::SessionManager& sessions, std::string_view id);
// The registry parts `want` names: those the endpoint read for this request, or read now.
boost::asio::awaitable<service::RegistryView> BoundRegistry(const common::Context& ctx,
                                                            service::CacheManager& cache,
                                                            const service::ViewRequest& want);

}  // namespace quorvex::proxy::handler
