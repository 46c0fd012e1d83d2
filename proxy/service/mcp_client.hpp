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

// A POST of the JSON-RPC text `body` to the upstream MCP endpoint `url` with the MCP content
// headers. `method` names the request in the error when `url` is not an absolute URL.
common::Result<common::http::ClientRequest> NewMCPRequest(std::string_view method,
                                                          const std::string& url, std::string body);

// Opens a fresh session on the upstream server at `url` (ending in "/mcp") and returns the
// session id it assigned. Secrets are injected when both a template and secret data are given.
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
