// The OAuth discovery documents and the client registration answer. All documents are generic
// maps (members in lexicographic order); an empty list setting is written as null.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/http/client.hpp"
#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/duration.hpp"
#include "proxy/config/config.hpp"

namespace quorvex::proxy::handler {

class OAuthDocuments {
 public:
  OAuthDocuments(const common::logger::Logger& logger, config::AuthConfig auth);

  // OAuth 2.0 protected-resource metadata naming the proxy as the authorization server.
  boost::asio::awaitable<void> ProtectedResource(common::http::RequestContext& c);
  // Authorization-server metadata assembled from the identity provider's OpenID configuration,
  // fetched on every request. The fetch follows the request's cancellation and gives up after
  // `kIDPMetadataTimeout` (answered like an unreachable provider).
  boost::asio::awaitable<void> AuthorizationServer(common::http::RequestContext& c);
  static constexpr common::Nanos kIDPMetadataTimeout = std::chrono::seconds(10);
  // Hands every MCP client the one configured OAuth client.
  boost::asio::awaitable<void> ClientRegistration(common::http::RequestContext& c);

 private:
  config::AuthConfig auth_;
  // Fetches the provider's OpenID configuration.
  std::unique_ptr<common::http::Client> idpClient_;
  // The provider's failures, which every anonymous request for the metadata repeats while the
  // provider is down: per message and second the first one, then one in 1000.
  common::logger::Logger idpErrors_;
};

}  // namespace quorvex::proxy::handler
