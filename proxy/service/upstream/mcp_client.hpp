// The proxy as an MCP client of its upstream servers: opening an upstream session, putting a
// user's secrets into an outgoing request as the server's secret template prescribes, and ending
// the sessions it opened.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/client.hpp"
#include "common/logger/logger.hpp"
#include "common/vault/secret_template.hpp"
#include "proxy/service/upstream/session_ender.hpp"

namespace quorvex::proxy::service::upstream {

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

// The longest upstream session id taken; MCP allows visible ASCII only. An id is sent back on
// every request of the session, so an upstream must not be able to make it arbitrarily large.
inline constexpr std::size_t kMaxSessionIDBytes = 512;
// The whole of an upstream exchange, from sending to the end of the answer's body.
inline constexpr auto kUpstreamExchangeLimit = std::chrono::seconds(30);

// An upstream MCP session. One the proxy owns is ended (a DELETE queued on the `SessionEnder`,
// off every client's path) when its last holder lets go; one handed to a client session's binding
// (`Release`), or taken from such a binding, lives on and ends with the client session.
class UpstreamSession {
 public:
  // A session that is not the holder's to end.
  UpstreamSession(std::string id, std::string url);
  // A session the holder owns: ended through `ender` on `ex` when it goes. `headers` are those it
  // was opened with (the injected secrets among them), which the end carries too.
  UpstreamSession(std::string id, std::string url, common::http::Headers headers,
                  std::shared_ptr<SessionEnder> ender, asio::any_io_executor ex);
  ~UpstreamSession();
  UpstreamSession(const UpstreamSession&) = delete;
  UpstreamSession& operator=(const UpstreamSession&) = delete;

  const std::string& ID() const { return id_; }
  // The MCP endpoint as the session was opened (query secrets included).
  const std::string& URL() const { return url_; }
  bool Owned() const { return ender_ != nullptr; }
  // Whether this handle opened the session (rather than taking it from a binding).
  bool Opened() const { return opened_; }
  // The session outlives this holder: nothing is ended when it goes.
  void Release() { ender_.reset(); }

 private:
  std::string id_;
  std::string url_;
  common::http::Headers headers_;
  std::shared_ptr<SessionEnder> ender_;
  asio::any_io_executor ex_;
  bool opened_ = false;
};

// What an upstream `initialize` declares of the client: the client's own capabilities when it
// gave them (so that an upstream offers only what the client can answer), otherwise the full set
// the proxy can carry.
boost::json::object ClientCapabilities(const std::optional<boost::json::object>& declared);

// The proxy as an MCP client of its upstream servers: one per process, shared by discovery,
// forwarding and the elicitation replies, so that every upstream exchange goes over one HTTP
// client (one TLS context, one set of keep-alive pools, the 30-second limit), and every session it
// opens is ended through one `SessionEnder`.
class MCPClient {
 public:
  MCPClient(std::shared_ptr<common::http::Client> http, std::shared_ptr<SessionEnder> ender);

  // Opens a session on the upstream at `url` (`InitializeMCPSession`), owned by the caller: it is
  // ended when the returned handle goes, unless released. `capabilities` are the client's
  // (`ClientCapabilities`).
  asio::awaitable<common::Result<std::shared_ptr<UpstreamSession>>> OpenSession(
      const common::Context& ctx, const std::string& url,
      const common::vault::SecretTemplate* secretTemplate, const boost::json::object* secrets,
      const boost::json::object& capabilities = ClientCapabilities(std::nullopt));
  // Sends `req`; returns once the answer head has arrived, the body is read on demand.
  asio::awaitable<common::Result<std::unique_ptr<common::http::StreamedResponse>>> Send(
      const common::Context& ctx, common::http::ClientRequest req);
  // Ends a session the proxy no longer holds a handle of (a binding's, at the end of its client
  // session): `url` with the secrets of `secretTemplate` and `secrets` injected, when given.
  void EndSession(const asio::any_io_executor& ex, const std::string& url,
                  const std::string& sessionID, const common::vault::SecretTemplate* secretTemplate,
                  const boost::json::object* secrets);

  common::http::Client& HTTP() { return *http_; }
  const std::shared_ptr<SessionEnder>& Ender() const { return ender_; }

 private:
  std::shared_ptr<common::http::Client> http_;
  std::shared_ptr<SessionEnder> ender_;
};

// A client over its own upstream HTTP client, whose ends are counted in `registry`.
std::shared_ptr<MCPClient> NewMCPClient(
    common::logger::Logger logger = common::logger::Logger::Nop(),
    common::telemetry::Registry& registry = common::telemetry::DefaultRegistry());

// A POST of the JSON-RPC text `body` to the upstream MCP endpoint `url` with the MCP content
// headers. `method` names the request in the error when `url` is not an absolute URL.
common::Result<common::http::ClientRequest> NewMCPRequest(std::string_view method,
                                                          const std::string& url, std::string body);

// What `InitializeMCPSession` opened: the session id the upstream assigned, and the URL and
// headers of the initialize request (secrets injected), which later requests of the session and
// its end carry too.
struct OpenedSession {
  std::string ID;
  std::string URL;
  common::http::Headers Headers;
};

// Opens a fresh session on the upstream server at `url` (ending in "/mcp"). Secrets are injected
// when both a template and secret data are given. A small answer with a stated length is read to
// its end, so that its connection goes back to the pool for the call that follows; any other
// answer body is closed unread. The session id must be visible ASCII of at most
// `kMaxSessionIDBytes`. The session is then completed with `notifications/initialized`, as the MCP
// lifecycle requires.
boost::asio::awaitable<common::Result<OpenedSession>> InitializeMCPSession(
    common::http::Client& client, const common::Context& ctx, const std::string& url,
    const common::vault::SecretTemplate* secretTemplate, const boost::json::object* secrets,
    const boost::json::object& capabilities = ClientCapabilities(std::nullopt));

// Sets the template's headers and query parameters for every secret of `secrets` (name → value)
// that the template names, then checks that every required secret has a non-empty text value.
common::Error InjectSecretsIntoRequest(common::http::ClientRequest& req,
                                       const common::vault::SecretTemplate& secretTemplate,
                                       const boost::json::object& secrets);

// Sets one query parameter of `url`, replacing earlier values, and writes the whole query again
// with the parameters sorted by name and every name and value URL-encoded.
std::string SetQueryParam(const std::string& url, const std::string& name,
                          const std::string& value);

}  // namespace quorvex::proxy::service::upstream
