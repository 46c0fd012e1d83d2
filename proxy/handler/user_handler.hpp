// The REST user API under /v1/user: the caller's profile, the items and servers the caller may
// use, the caller's secrets per server, and the caller's per-server switches and preferred
// adapters. Every route sits behind the authentication filter, so the request context carries
// the user and the bearer token; answers use the common REST envelope.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/http/request_context.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "common/vault/client.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/service.hpp"

namespace quorvex::proxy::handler {

class UserHandler {
 public:
  UserHandler(common::logger::Logger logger, std::shared_ptr<service::ProxyService> service,
              std::shared_ptr<common::vault::Client> vaultClient,
              std::shared_ptr<service::CacheManager> cache);

  // Registers the routes on `group` (the /v1/user group, whose chain starts with authentication).
  void Register(common::http::RouterGroup& group);

  boost::asio::awaitable<void> Profile(common::http::RequestContext& c);
  boost::asio::awaitable<void> Tools(common::http::RequestContext& c);
  boost::asio::awaitable<void> Prompts(common::http::RequestContext& c);
  boost::asio::awaitable<void> Resources(common::http::RequestContext& c);
  boost::asio::awaitable<void> Servers(common::http::RequestContext& c);
  boost::asio::awaitable<void> Secret(common::http::RequestContext& c);
  boost::asio::awaitable<void> StoreSecret(common::http::RequestContext& c);
  boost::asio::awaitable<void> ToggleServerEnabled(common::http::RequestContext& c);
  boost::asio::awaitable<void> SetPreferredAdapters(common::http::RequestContext& c);
  boost::asio::awaitable<void> PreferredAdapters(common::http::RequestContext& c);

 private:
  // False when a cached server with this id has groups and the caller shares none of them
  // (every listed entry of the id must allow the caller). A server that is not cached is not
  // refused here. An error when the server list cannot be read: the caller then refuses, as a
  // restricted server cannot be told from another.
  boost::asio::awaitable<common::Result<bool>> mayUse(const common::Context& ctx,
                                                      const std::string& serverID);

  common::logger::Logger logger_;
  std::shared_ptr<service::ProxyService> service_;
  std::shared_ptr<common::vault::Client> vaultClient_;
  std::shared_ptr<service::CacheManager> cache_;
};

}  // namespace quorvex::proxy::handler
