// Ends upstream MCP sessions the proxy no longer uses: a DELETE with the session's id (and the
// secrets it was opened with), sent off every client's path.
//
// Servers built on the official SDKs keep every session (a server object, timers, an event store)
// until the client ends it, so a session left open is memory the upstream never gets back. Ends
// wait in one bounded queue and go out a few at a time; beyond the cap an end is dropped rather
// than let the queue grow without bound (the upstream's own expiry is then the last resort). An
// end is never retried: 404 (already gone) and 405 (the server lets no client end sessions) are
// normal answers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "common/context/context.hpp"
#include "common/http/client.hpp"
#include "common/logger/logger.hpp"
#include "common/telemetry/registry.hpp"

namespace quorvex::proxy::service::upstream {

namespace asio = boost::asio;

struct SessionEnderOptions {
  // Ends waiting at most; more are dropped (and counted).
  std::size_t MaxQueued = 4096;
  // DELETEs in flight at most.
  std::size_t MaxInFlight = 4;
};

// The outcomes of ends, as the metric "quorvex_proxy_upstream_session_ends_total" labels them.
struct SessionEndCounters {
  // Registers the family in `registry` (the process-wide one as the proxy runs).
  explicit SessionEndCounters(common::telemetry::Registry& registry);

  common::telemetry::Counter& Ended;    // 2xx, or 404: the session is gone
  common::telemetry::Counter& Refused;  // 405 or any other status: the upstream kept it
  common::telemetry::Counter& Failed;   // no answer
  common::telemetry::Counter& Dropped;  // over the queue's cap, or after `Close`
};

class SessionEnder : public std::enable_shared_from_this<SessionEnder> {
 public:
  SessionEnder(std::shared_ptr<common::http::Client> http, common::logger::Logger logger,
               SessionEndCounters counters, SessionEnderOptions options = {});

  // Queues the DELETE `end` (a request made by `EndRequest`); never waits, never fails. The
  // DELETE is sent from `ex`, the executor the session was used on, whose connection pool
  // already holds a connection to the upstream.
  void End(const asio::any_io_executor& ex, common::http::ClientRequest end);
  // Takes no more ends; those still queued are dropped and those in flight cancelled (their
  // exchanges end at once, so that `Drain` can see them gone). Called before the I/O threads
  // stop: an exchange still running when they do would be torn down with them.
  void Close();
  // Waits until nothing is queued or in flight, or `ctx` ends.
  asio::awaitable<void> Drain(const common::Context& ctx);

  const SessionEndCounters& Counters() const { return counters_; }

 private:
  asio::awaitable<void> Run(std::shared_ptr<SessionEnder> self);
  asio::awaitable<void> Send(common::http::ClientRequest end);

  std::shared_ptr<common::http::Client> http_;
  common::logger::Logger logger_;
  SessionEndCounters counters_;
  SessionEnderOptions options_;

  // The ends' exchanges run on this, cancelled by `Close`.
  common::Context ctx_;
  common::CancelFunc cancel_;

  std::mutex mu_;
  std::deque<common::http::ClientRequest> queue_;
  std::size_t inFlight_ = 0;  // running senders
  bool closed_ = false;
};

// The DELETE that ends the session `sessionID` opened at `url` with `headers` (the secrets it was
// opened with among them).
common::http::ClientRequest EndRequest(const std::string& url, const std::string& sessionID,
                                       const common::http::Headers& headers);

}  // namespace quorvex::proxy::service::upstream
