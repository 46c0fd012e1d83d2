// The proxy as an MCP client of its upstream servers: opening an upstream session, and putting a
// user's secrets into an outgoing request as the server's secret template prescribes.
//
// The proxy keeps no upstream sessions: every forwarded call and every list request opens its own
// session first and uses it for exactly one request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <string>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/client.hpp"
#include "common/vault/secret_template.hpp"

namespace quorvex::proxy::service {

inline constexpr const char* kMCPProtocolVersion = "2025-06-18";
inline constexpr const char* kMCPAccept = "application/json,text/event-stream";

// The HTTP client for upstream MCP exchanges: a 30-second limit per exchange, answer body
// included, and a connection pool of its own.
std::unique_ptr<common::http::Client> NewUpstreamHTTPClient();

// The largest upstream answer read whole (a list answer, a call's JSON answer): the size of the
// client bodies the proxy itself accepts.
inline constexpr std::size_t kMaxUpstreamBody = 10u << 20;

// Reads the rest of an answer's body, refusing one longer than `limit` ("upstream answer body
// exceeds <limit> bytes"); the body is closed then.
boost::asio::awaitable<common::Result<std::string>> ReadBody(common::http::StreamedResponse& r,
                                                             std::size_t limit = kMaxUpstreamBody);

// The proxy as an MCP client of its upstream servers: one per process, shared by discovery,
// forwarding and the elicitation replies, so that every upstream exchange goes over one HTTP
// client (one TLS context, one set of keep-alive pools, the 30-second limit).
class MCPClient {
 public:
  explicit MCPClient(std::shared_ptr<common::http::Client> http);

  // `InitializeMCPSession` over this client.
  boost::asio::awaitable<common::Result<std::string>> OpenSession(
      const common::Context& ctx, const std::string& url,
      const common::vault::SecretTemplate* secretTemplate, const boost::json::object* secrets);
  // Sends `req`; returns once the answer head has arrived, the body is read on demand.
  boost::asio::awaitable<common::Result<std::unique_ptr<common::http::StreamedResponse>>> Send(
      const common::Context& ctx, common::http::ClientRequest req);

  common::http::Client& HTTP() { return *http_; }

 private:
  std::shared_ptr<common::http::Client> http_;
};

std::shared_ptr<MCPClient> NewMCPClient();

// A POST of the JSON-RPC text `body` to the upstream MCP endpoint `url` with the MCP content
// headers. `method` names the request in the error when `url` is not an absolute URL.
common::Result<common::http::ClientRequest> NewMCPRequest(std::string_view method,
                                                          const std::string& url, std::string body);

// Opens a fresh session on the upstream server at `url` (ending in "/mcp") and returns the
// session id it assigned. Secrets are injected when both a template and secret data are given.
// A small answer with a stated length is read to its end, so that its connection goes back to
// the pool for the call that follows; any other answer body is closed unread. The session is then
// completed with `notifications/initialized`, as the MCP lifecycle requires.
boost::asio::awaitable<common::Result<std::string>> InitializeMCPSession(
    common::http::Client& client, const common::Context& ctx, const std::string& url,
    const common::vault::SecretTemplate* secretTemplate, const boost::json::object* secrets);

// Sets the template's headers and query parameters for every secret of `secrets` (name → value)
// that the template names, then checks that every required secret has a non-empty text value.
common::Error InjectSecretsIntoRequest(common::http::ClientRequest& req,
                                       const common::vault::SecretTemplate& secretTemplate,
                                       const boost::json::object& secrets);

// Sets one query parameter of `url`, replacing earlier values, and writes the whole query again
// with the parameters sorted by name and every name and value URL-encoded.
std::string SetQueryParam(const std::string& url, const std::string& name,
                          const std::string& value);

}  // namespace quorvex::proxy::service
