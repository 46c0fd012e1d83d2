#include "proxy/handler/mcp_session.hpp"

namespace quorvex::proxy::handler {

common::Context WithMCPSession(const common::Context& ctx, MCPSession session) {
  return ctx.WithValue<MCPSessionKey>(std::move(session));
}

std::string_view SessionIDFromContext(const common::Context& ctx) {
  const auto* s = ctx.Value<MCPSessionKey>();
  return s ? std::string_view(s->ID) : std::string_view();
}

boost::asio::awaitable<common::Result<model::Session>> BoundSession(
    const common::Context& ctx, service::SessionManager& sessions, std::string_view id) {
  const auto* bound = ctx.Value<MCPSessionKey>();
  if (bound && bound->ID == id && bound->Loaded) co_return bound->Loaded->Session;
  co_return co_await sessions.GetSession(ctx, std::string(id));
}

boost::asio::awaitable<service::RegistryView> BoundRegistry(const common::Context& ctx,
                                                            service::CacheManager& cache,
                                                            const service::ViewRequest& want) {
  const auto* bound = ctx.Value<MCPSessionKey>();
  if (bound && bound->View && bound->ViewFor == want) co_return *bound->View;
  co_return co_await cache.View(ctx, want);
}

}  // namespace quorvex::proxy::handler
