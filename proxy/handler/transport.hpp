// Owner of the proxy's route table, the MCP endpoint and the OAuth discovery documents.
#pragma once

#include <memory>

#include "common/config/sections.hpp"
#include "common/http/client.hpp"
#include "common/http/request_context.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "proxy/config/config.hpp"
#include "proxy/handler/user_handler.hpp"

namespace quorvex::proxy::handler {

class Transport {
 public:
  // Without `userHandler` the /v1/user routes are left out.
  Transport(common::logger::Logger logger, common::config::Server server,
            common::http::HandlerFunc authMiddleware, config::AuthConfig authConfig,
            std::shared_ptr<UserHandler> userHandler = nullptr);

  // Registers the route table, in its fixed order.
  void SetupRoutes(common::http::Router& router);

  // Liveness: 200 "OK" whenever the process serves; no dependency is checked.
  boost::asio::awaitable<void> handleHealth(common::http::RequestContext& c);

  // OAuth 2.0 protected-resource metadata naming the proxy as the authorization server.
  boost::asio::awaitable<void> oAuthProtectedResource(common::http::RequestContext& c);
  // Authorization-server metadata assembled from the identity provider's OpenID configuration,
  // fetched on every request. The fetch follows the request's cancellation and gives up after
  // `kIDPMetadataTimeout` (answered like an unreachable provider).
  boost::asio::awaitable<void> oAuthAuthorizationServer(common::http::RequestContext& c);
  static constexpr common::Nanos kIDPMetadataTimeout = std::chrono::seconds(10);
  // Hands every MCP client the one configured OAuth client.
  boost::asio::awaitable<void> clientRegistration(common::http::RequestContext& c);

 private:
  common::logger::Logger logger_;
  common::config::Server server_;
  common::http::HandlerFunc authMiddleware_;
  config::AuthConfig authConfig_;
  std::shared_ptr<UserHandler> userHandler_;
  // Fetches the provider's OpenID configuration.
  std::unique_ptr<common::http::Client> idpClient_;
};

}  // namespace quorvex::proxy::handler
