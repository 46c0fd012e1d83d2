// The HTTP/1.1 server: accepts connections on one io_context and spreads them round-robin over
// the I/O pool, reads each request completely (Beast's parser, kept inside server.cpp) and hands
// it to a `Handler` (normally the `Router`) as a `RequestContext`, one coroutine per connection.
//
// Connection rules:
// - keep-alive for HTTP/1.1 unless the request or the answer says "Connection: close"; HTTP/1.0
//   connections are closed after the answer unless the request asked for keep-alive;
//   pipelined requests are answered in order;
// - the request header must arrive within `ReadHeaderTimeout`: for a new connection counted from
//   the accept, for a kept-alive one from the first byte of the next request, so an idle
//   keep-alive connection is never closed by the server (no read, write or idle timeouts);
// - a body over `MaxBodyBytes` is answered 413, a header over `MaxHeaderBytes` 431, a malformed
//   request 400, each with "Connection: close" and without running the handler;
// - while a handler runs, the socket is watched for the client going away (end of stream or
//   error): the request's Context is cancelled and stream writes fail, as the request is no longer
//   wanted. A client that half-closes its side after sending the request counts as gone;
// - an exception escaping the handler is logged; the client gets 500 when nothing was written
//   yet, otherwise the connection is closed (a half-sent answer cannot be repaired);
// - TCP_NODELAY on every accepted socket.
//
// Lifecycle: `Listen` binds (errors such as "address already in use" are returned from it and so
// from `ListenAndServe`); `Serve` accepts until `Stop` and then returns ErrServerClosed. `Stop`
// stops accepting, closes idle connections, lets requests in flight finish (their connections
// close after the answer) and, when the context's deadline passes first, cancels the remaining
// requests, closes their connections (open streams included) and returns the context's error.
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

struct ServerOptions {
  // "host:port"; an empty host listens on every interface, port 0 picks a free port.
  std::string Addr;
  Nanos ReadHeaderTimeout = std::chrono::seconds(10);
  std::uint64_t MaxBodyBytes = 10u << 20;
  std::uint32_t MaxHeaderBytes = 1u << 20;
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
