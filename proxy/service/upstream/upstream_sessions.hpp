// Which upstream MCP session a client's call goes out in, and when it ends.
//
// `per_call`: every call opens a session of its own, ended once the call's exchange is over (its
// answer read, or its relayed stream ended, cut or swept).
//
// `per_client_session`: a client session opens one upstream session per server, instance and set
// of secrets on first use and reuses it for every later call; the binding lives in Redis
// (`SessionBindings`), so every proxy process uses the same one. An upstream that no longer knows
// a bound session (it restarted or expired it) gets a new one, opened once per call and bound by
// compare-and-set; a process that loses that race ends its own. New secrets open a new session
// and end the old. Bound sessions end with their client session: `DELETE /mcp`, or the sweep
// once the client session expired. A proxy stop ends none of them: another process may use them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/duration.hpp"
#include "proxy/config/config.hpp"
#include "proxy/service/upstream/mcp_client.hpp"
#include "proxy/service/upstream/server_secrets.hpp"
#include "proxy/service/upstream/session_bindings.hpp"

namespace quorvex::proxy::service::upstream {

// The client session a call belongs to.
struct ClientScope {
  std::string SessionID;
  // What the client declared in its `initialize`; the upstream sessions declare the same.
  std::optional<boost::json::object> Capabilities;
  // The client session's bindings as read beside the session, when they were; `Acquire` reads
  // the binding itself otherwise.
  const std::vector<std::pair<std::string, Binding>>* Known = nullptr;
};

// Where a call goes, with which secrets.
struct UpstreamTarget {
  std::string ServerID;
  // The upstream MCP endpoint, without secrets.
  std::string URL;
  // Both or neither.
  const common::vault::SecretTemplate* Template = nullptr;
  const boost::json::object* Secrets = nullptr;
  // `SecretsFingerprint` of the secrets; empty without them.
  std::string Fingerprint;
};

// The secrets of a server as the caller of `EndClientSession` can read them (none when it
// cannot).
using SecretsLookup =
    std::function<boost::asio::awaitable<std::optional<ServerSecrets>>(const std::string&)>;

// How often the sweep looks for expired client sessions.
inline constexpr auto kBindingsSweepInterval = std::chrono::minutes(1);

class UpstreamSessions {
 public:
  UpstreamSessions(config::UpstreamSessionMode mode, std::shared_ptr<MCPClient> mcp,
                   std::shared_ptr<SessionBindings> bindings, common::logger::Logger logger);

  config::UpstreamSessionMode Mode() const { return mode_; }
  bool Bound() const { return mode_ == config::UpstreamSessionMode::PerClientSession; }

  // The session a call of `client` to `target` goes out in: the client session's bound one, or a
  // fresh one that ends when the last handle goes. Fails only when a session had to be opened
  // and could not.
  boost::asio::awaitable<common::Result<std::shared_ptr<UpstreamSession>>> Acquire(
      const common::Context& ctx, const ClientScope& client, const UpstreamTarget& target);
  // Sends `req` (its secrets injected) in `session`. When the upstream no longer knows a bound
  // session, opens and binds a new one and sends once more; `session` then names it.
  boost::asio::awaitable<common::Result<std::unique_ptr<common::http::StreamedResponse>>> Send(
      const common::Context& ctx, const ClientScope& client, const UpstreamTarget& target,
      std::shared_ptr<UpstreamSession>& session, common::http::ClientRequest req);

  // Ends the upstream sessions bound to a client session that ends now.
  boost::asio::awaitable<void> EndClientSession(const common::Context& ctx,
                                                const std::string& clientSessionID,
                                                const SecretsLookup& secretsOf);
  // Ends the upstream sessions of client sessions that expired before `now`; the number ended.
  boost::asio::awaitable<std::size_t> SweepExpired(const common::Context& ctx,
                                                   std::chrono::system_clock::time_point now);
  // `SweepExpired` every `interval` until `ctx` ends.
  boost::asio::awaitable<void> RunSweep(common::Context ctx,
                                        common::Nanos interval = kBindingsSweepInterval);

  const std::shared_ptr<MCPClient>& Client() const { return mcp_; }
  // Absent when no session is ever bound (per call, and no Redis to keep bindings in).
  const std::shared_ptr<SessionBindings>& Bindings() const { return bindings_; }

 private:
  // Opens a session and binds it in place of `expected`; the session the call then uses.
  boost::asio::awaitable<common::Result<std::shared_ptr<UpstreamSession>>> openAndBind(
      const common::Context& ctx, const ClientScope& client, const UpstreamTarget& target,
      const std::optional<Binding>& expected);
  // Ends a bound session nobody holds a handle of.
  void end(const asio::any_io_executor& ex, const Binding& b,
           const common::vault::SecretTemplate* secretTemplate, const boost::json::object* secrets);

  config::UpstreamSessionMode mode_;
  std::shared_ptr<MCPClient> mcp_;
  std::shared_ptr<SessionBindings> bindings_;
  common::logger::Logger logger_;
};

// Whether an answer says the upstream no longer knows the session it was sent in: 404, as MCP
// prescribes, or 400 with a JSON-RPC error about the session, as servers built on the official
// SDK's example routing answer (`body` is the answer's body).
bool SessionLost(int status, std::string_view body);

}  // namespace quorvex::proxy::service::upstream
