// What upstream servers send on their own streams, outside any call (list changes, resource
// updates, log messages, requests of the server's), relayed to the client's `GET /mcp` stream.
//
// Only bound upstream sessions (`per_client_session`) have such a stream: a session opened for
// one call ends with it. While a client holds its `GET /mcp` stream, the process holding it also
// holds the `GET` stream of each upstream session bound to the client session, and opens one for
// each binding made later, on this process at once (before the call that made it is sent, so that
// a request the upstream sends on its stream during that call is not lost) and on another within
// `kBindingsPoll`. Requests of the upstreams reach the client under ids of the proxy's, as on a
// call's stream. An upstream stream that ends is opened again after a pause; one the upstream
// refuses (no such session, no stream offered) is left until a new binding replaces it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/context/context.hpp"
#include "common/http/client.hpp"
#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"
#include "proxy/service/upstream/upstream_sessions.hpp"
#include "proxy/service/upstream/user_secrets.hpp"

namespace quorvex::proxy::handler {

namespace asio = boost::asio;

// How often a client's stream looks for upstream sessions bound on other processes.
inline constexpr auto kBindingsPoll = std::chrono::seconds(5);
// A binding made on this process waits this long at most for its upstream stream to open.
inline constexpr auto kListenerOpenLimit = std::chrono::seconds(2);

// What a relay needs of the process.
struct StreamRelayDeps {
  std::shared_ptr<service::upstream::UpstreamSessions> upstream;
  // Upstream streams live as long as the client's: a client without an exchange limit.
  std::shared_ptr<common::http::Client> http;
  // The caller's secrets for the servers that need them.
  std::shared_ptr<service::upstream::UserSecrets> secrets;
  common::logger::Logger logger;
};

// The relay of one client `GET /mcp` stream. Runs on the stream's connection thread.
class SessionStreamRelay : public std::enable_shared_from_this<SessionStreamRelay> {
 public:
  // `identity` carries the caller's identity (for the Vault logins of servers that need the
  // user's secrets) and nothing of the request's life.
  SessionStreamRelay(StreamRelayDeps deps, asio::any_io_executor ex, std::string clientSessionID,
                     common::Context identity,
                     std::shared_ptr<common::http::DetachedStream> stream);

  const std::string& ClientSessionID() const { return clientSessionID_; }
  // Opens the upstream streams of the bindings there are, and looks for new ones every
  // `kBindingsPoll` until `Stop`.
  void Start();
  // Reads the bindings now and returns once the streams of new ones are open (or failed), within
  // `kListenerOpenLimit`. Callable from any thread.
  asio::awaitable<void> Refresh();
  // The client's stream is over: every upstream stream closes.
  void Stop();

 private:
  struct Listener {
    std::string SessionID;
    common::CancelFunc stop;
    bool open = false;
  };
  asio::awaitable<void> refresh();
  asio::awaitable<void> poll(std::shared_ptr<SessionStreamRelay> self);
  asio::awaitable<void> listen(std::shared_ptr<SessionStreamRelay> self, std::string field,
                               service::upstream::Binding binding, common::Context ctx);
  // One upstream stream from its head to its end; false when the upstream refuses it.
  asio::awaitable<bool> follow(const service::upstream::Binding& binding, const std::string& field,
                               const common::Context& ctx);
  void send(std::string_view json);

  StreamRelayDeps deps_;
  asio::any_io_executor ex_;
  std::string clientSessionID_;
  common::Context identity_;
  std::shared_ptr<common::http::DetachedStream> stream_;
  common::Context life_;
  common::CancelFunc stop_;
  // Touched on `ex_` only.
  std::map<std::string, Listener> listeners_;
};

// The relays of the client streams this process holds, by client session: a newer stream of a
// session replaces the older one's relay (an upstream offers one stream per session).
class StreamRelays {
 public:
  void Add(std::shared_ptr<SessionStreamRelay> relay);
  void Remove(const SessionStreamRelay* relay);
  // The relay of a client session here, if any.
  std::shared_ptr<SessionStreamRelay> Find(const std::string& clientSessionID);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<SessionStreamRelay>> relays_;
};

}  // namespace quorvex::proxy::handler
