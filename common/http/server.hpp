// The HTTP/1.1 server: accepts connections on one io_context and spreads them round-robin over
// the I/O pool, reads each request completely (Beast's parser, kept inside the server's sources)
// and hands it to a `Handler` (normally the `Router`) as a `RequestContext`, one coroutine per
// connection.
//
// Connection rules:
// - keep-alive for HTTP/1.1 unless the request or the answer says "Connection: close"; HTTP/1.0
//   connections are closed after the answer unless the request asked for keep-alive;
//   pipelined requests are answered in order;
// - deadlines, each counted by one lazily re-armed timer per connection:
//   - the request header must arrive within `ReadHeaderTimeout`, counted from the accept for a
//     new connection and from the first byte of the request on a kept-alive one; a connection
//     that misses it is closed without an answer;
//   - the whole request, body included, within `ReadTimeout` of the same start; a body that has
//     not arrived by then is answered 408 and the connection closed;
//   - a kept-alive connection waiting for its next request is closed after `IdleTimeout`; a
//     request being served is never cut by it, however long it runs (an event stream);
//   - every write to the client (a buffered answer, a streamed answer's head or any piece of it)
//     must be taken within `WriteTimeout`, else the write fails with ErrWriteTimeout, the request's
//     Context is cancelled and the connection closed: a client that stops reading cannot pin a
//     task or a stream;
// - a streamed answer detached from its request (`RequestContext::Detach`) keeps its connection
//   after the handler returns, without any coroutine, until its owner ends it, the client leaves,
//   a write misses `WriteTimeout` or `Stop` ends it (in order, at once); nothing more is read on
//   that connection;
// - at most `MaxConnections` connections are open: beyond it a new connection is answered 503
//   and closed at once, never queued;
// - a request is handed to the handler once its header is in; a body still on its way is read
//   when the handler asks for it (`RequestContext::ReadBody`, which the router does before a
//   route's last handler), so that a request refused on its header (a missing token) never has
//   its body read; such a connection is closed after the answer. A client that sent
//   "Expect: 100-continue" is told to go on only then;
// - a body over `MaxBodyBytes` is answered 413, a header over `MaxHeaderBytes` 431, a malformed
//   request 400, a body that finds the bodies in flight over `MaxBodyBytesInFlight` 503, each
//   with "Connection: close"; every such refusal (and 408) is logged ("Request rejected", with
//   the query's values masked, sampled per second);
// - the client's address (`Request::client_ip`) is the peer's, or what a proxy in
//   `TrustedProxies` reported in "X-Forwarded-For" or "X-Real-IP";
// - while a handler runs, the socket is watched for the client going away (end of stream or
//   error): the request's Context is cancelled and stream writes fail, as the request is no longer
//   wanted. A client that half-closes its side after sending the request counts as gone;
// - an exception escaping the handler is logged; the client gets 500 when nothing was written
//   yet, otherwise the connection is closed (a half-sent answer cannot be repaired);
// - TCP_NODELAY on every accepted socket.
//
// Lifecycle: `Listen` binds (errors such as "address already in use" are returned from it and so
// from `ListenAndServe`); `Serve` accepts until `Stop` and then returns ErrServerClosed. `Stop`
// stops accepting (connections already waiting in the listen queue are taken and handled like the
// others) and settles every connection at once by what it has received: a request read in full
// is served and its connection closed after the answer; a connection in the middle of a request
// is answered 503 with "Connection: close"; a kept-alive one with nothing pending is closed, and
// one that has not sent a byte yet is given up to a second for its request (its client has just
// connected; closing at once would meet the request with a reset). The stop thus lasts as long
// as the longest request in flight. When the context's deadline passes first, the
// remaining requests are cancelled (their Context; writes still go out) and given up to
// `kLastAnswerGrace` to write their last answer, then their connections (open streams included)
// are closed and the context's error returned.
//
// The io contexts of the pool and the handler must outlive every connection: stop the server,
// then the pool, before destroying the handler.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/request_context.hpp"
#include "common/http/trusted_proxies.hpp"
#include "common/logger/logger.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::http {

// "http: Server closed": what Serve returns after Stop.
extern const Error ErrServerClosed;
// "client closed the connection": stream writes after the client went away.
extern const Error ErrClientGone;
// "server stopped": stream writes cut by Stop at its deadline.
extern const Error ErrServerStopped;

// How long a request cancelled by a stop past its deadline may still write (an error event on
// its open stream, say) before its connection is closed.
inline constexpr std::chrono::milliseconds kLastAnswerGrace{500};
// "write to the client timed out": a write the client did not take within WriteTimeout.
extern const Error ErrWriteTimeout;

struct ServerOptions {
  // "host:port"; an empty host listens on every interface, port 0 picks a free port.
  std::string Addr;
  Nanos ReadHeaderTimeout = std::chrono::seconds(10);
  // The whole request, header and body; zero: only the header's limit.
  Nanos ReadTimeout = std::chrono::seconds(30);
  // Each write to the client; zero: none.
  Nanos WriteTimeout = std::chrono::seconds(30);
  // A kept-alive connection between requests; zero: none.
  Nanos IdleTimeout = std::chrono::minutes(2);
  // Open connections at most; zero: no cap. Enough for 10,000 idle event streams and more.
  std::size_t MaxConnections = 16384;
  std::uint64_t MaxBodyBytes = 10u << 20;
  // Request bodies held in memory at once across every connection; zero: no bound. A body that
  // finds no room is answered 503 and its connection closed.
  std::uint64_t MaxBodyBytesInFlight = 256u << 20;
  std::uint32_t MaxHeaderBytes = 1u << 20;
  // Peers whose "X-Forwarded-For" and "X-Real-IP" are believed; nobody's by default.
  http::TrustedProxies TrustedProxies;
};

namespace detail {
struct ServerState;
}

class Server {
 public:
  Server(runtime::IoPool& pool, Handler& handler, ServerOptions options,
         logger::Logger logger = logger::Logger::Nop());
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves the host and binds; the listener belongs to the calling coroutine's executor.
  asio::awaitable<Error> Listen();
  // Accepts until Stop; returns ErrServerClosed then, or an error when accepting failed for good.
  asio::awaitable<Error> Serve();
  asio::awaitable<Error> ListenAndServe();

  // The bound port (0 before Listen succeeded) and the bound "ip:port".
  std::uint16_t Port() const;
  std::string Address() const;

  // Graceful stop bounded by the deadline of `ctx` (see above). Success when every connection
  // finished in time, else the context's error (ErrDeadlineExceeded for a deadline).
  asio::awaitable<Error> Stop(const common::Context& ctx);

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace quorvex::common::http
