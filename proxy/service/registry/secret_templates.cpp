/*
 * Keeps one secret template per server ID in Redis as JSON text. Storing, reading and deleting
 * build the same key from the template prefix and the ID, so a change to that key has to reach all
 * three methods. Each call runs on a context detached from the caller's cancellation, and nothing
 * is held in memory between calls.
 */
#include "proxy/service/registry/secret_templates.hpp"

#include "common/json/json.hpp"
#include "proxy/service/registry/cache_store.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;
using common::Error;

SecretTemplates::SecretTemplates(std::shared_ptr<common::redis::Client> redis, logf::Logger logger)
    : redis_(std::move(redis)), logger_(std::move(logger)) {}

asio::awaitable<std::optional<common::vault::SecretTemplate>> SecretTemplates::Template(
    const Context& ctx, std::string_view serverID) {
  // Static, so it is built once and stays valid while the coroutine is suspended.
  static const detail::ReadLog log{logf::Level::Error, "Failed to get cached template from Redis",
                                   "Failed to unmarshal cached template"};
  co_return co_await detail::ReadCached<common::vault::SecretTemplate>(
      *redis_, logger_, ctx.WithoutCancel(), detail::Key(detail::kTemplatePrefix, serverID), log,
      {logf::String("server_id", serverID)});
}

asio::awaitable<Error> SecretTemplates::CacheTemplate(
    const Context& ctx, std::string_view serverID,
    const std::optional<common::vault::SecretTemplate>& tmpl) {
  // Checked before Redis is touched, so an absent template leaves a stored one in place.
  if (!tmpl) co_return common::NewError("template cannot be nil");
  co_return co_await redis_->Set(ctx.WithoutCancel(),
                                 detail::Key(detail::kTemplatePrefix, serverID),
                                 common::json::Marshal(common::vault::ToJson(*tmpl)));
}

asio::awaitable<Error> SecretTemplates::RemoveTemplate(const Context& ctx,
                                                       std::string_view serverID) {
  auto removed =
      co_await redis_->Del(ctx.WithoutCancel(), {detail::Key(detail::kTemplatePrefix, serverID)});
  co_return removed.error();
}

}  // namespace quorvex::proxy::service
