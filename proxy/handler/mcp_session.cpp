/*
 * Serves the session and registry from what the request scope already holds, and reads the store
 * or cache when it holds nothing fitting.
 */
#include "proxy/handler/mcp_session.hpp"

namespace quorvex::proxy::handler {

boost::asio::awaitable<common::Result<model::Session>> SessionOf(
    const common::Context& ctx, const MCPSession& scope, service::SessionManager& sessions) {
  if (scope.Loaded) co_return scope.Loaded->Session;
  co_return co_await sessions.GetSession(ctx, scope.ID);
}

boost::asio::awaitable<service::RegistryView> RegistryFor(const common::Context& ctx,
                                                          const MCPSession& scope,
                                                          service::CacheManager& cache,
                                                          const service::ViewRequest& want) {
  // The parts must match exactly: a view read for other parts is not reused. The caller gets its
  // own copy.
  if (scope.View && scope.ViewFor == want) co_return *scope.View;
  co_return co_await cache.View(ctx, want);
}

}  // namespace quorvex::proxy::handler
