// Asynchronous HTTP/1.1 client: http and https, keep-alive connection pools per origin, one
// overall deadline per exchange, and answers whose body can be read on demand.
//
// Each `Client` has its own limits and its own pools; make one per use (upstream MCP calls,
// health probes, key-set fetches, Vault, Consul). Clients with the same TLS settings share one
// TLS context (`SharedClientTLSContext`), so a client made per request does not load the trust
// store again. Proxies from the environment are never used.
//
// Deadline: the earlier of the context's deadline and now + `Timeout`, fixed when the exchange
// starts. It covers resolving, connecting, the TLS handshake, sending, the answer head and the
// whole body, also a body read much later through a `StreamedResponse`. The context's
// cancellation aborts the exchange at any point; callers whose exchange must not follow the
// caller's cancellation pass `ctx.WithoutCancel()` (and keep the deadline through `Timeout`).
//
// Errors name the method and the URL: `Post "http://127.0.0.1:9/mcp": dial tcp
// 127.0.0.1:9: connection refused`. A deadline or a cancellation keeps `ErrDeadlineExceeded` or
// `ErrCanceled` reachable through `Is`.
//
// Pools: idle connections are kept per I/O context (an `IoPool` context or any other
// io_context a caller runs on) and per origin, so a pooled connection is only ever used on the
// context it was made on. A connection waiting in a pool is watched: when the server closes it,
// it leaves the pool at once.
//
// Retry rule: an exchange on a reused connection that fails before any byte of the answer
// arrived is repeated once on a fresh connection when (a) writing the request failed (the
// server had closed the connection, so it did not act on the request), or (b) the connection
// was closed while awaiting the head and the method is idempotent (GET, HEAD, OPTIONS, TRACE,
// PUT, DELETE). A POST whose request was fully written is never repeated: the server may have
// acted on it.
//
// Threads: a `Client` may be shared by any number of tasks and I/O threads; each io_context
// that runs exchanges is driven by one thread (as IoPool's are), which makes that context the
// only one to touch its exchanges and pooled connections.
//
// Lifetime: a `Client` must be destroyed before the io_contexts it was used on; a
// `StreamedResponse` may outlive its `Client`, not its io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/headers.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::http {

namespace asio = boost::asio;

struct ClientOptions {
  // Overall limit of one exchange, body included; zero means none (the context's deadline only).
  Nanos Timeout{0};
  // Accept any server certificate (no chain and no name check).
  bool InsecureSkipVerify = false;
  // PEM bundle of trusted authorities that replaces the system trust store; empty = system store.
  std::string CAFile;
  // Idle keep-alive connections kept per origin and I/O context; zero disables reuse.
  std::size_t MaxIdleConnsPerOrigin = 32;
  // An idle connection unused for this long is closed.
  Nanos IdleConnTimeout = std::chrono::seconds(90);
  // Shown in the error of a client that could not be set up ("vault", "consul", ...).
  std::string Name;
};

struct ClientRequest {
  std::string Method = "GET";  // empty means GET
  std::string URL;             // absolute http or https URL; path and query are sent as given
  Headers Header;              // Host, Content-Length and Transfer-Encoding are set by the client
  std::string Body;
};

struct ClientResponse {
  int StatusCode = 0;
  Headers Header;  // as received: order and repeated names kept
  std::string Body;
};

// The error of a read after `StreamedResponse::Close`.
extern const Error ErrBodyClosed;

namespace detail {
struct Exchange;
class ClientImpl;
}  // namespace detail

// An answer whose head has arrived and whose body is read on demand. It may be handed to another
// task and read from a coroutine on another io_context: reads run on the connection's own
// context and resume the caller on its own. One read at a time.
class StreamedResponse {
 public:
  explicit StreamedResponse(std::shared_ptr<detail::Exchange> x);
  ~StreamedResponse();  // closes the body when it was not read to its end
  StreamedResponse(const StreamedResponse&) = delete;
  StreamedResponse& operator=(const StreamedResponse&) = delete;

  int StatusCode() const;
  const Headers& Header() const;

  // Reads up to `n` bytes of the body (transfer coding removed) into `buf`, returning as soon
  // as some bytes are there. 0 at the end of the body. Fails when the deadline passes, the
  // context is cancelled, the body was closed or the connection fails mid-body.
  asio::awaitable<Result<std::size_t>> Read(char* buf, std::size_t n);
  // The rest of the body.
  asio::awaitable<Result<std::string>> ReadAll();
  // Abandons the body; callable from any thread, never blocks. A pending read fails. A body that
  // was read to its end has already returned its connection to the pool; otherwise the
  // connection is closed.
  void Close();

 private:
  std::shared_ptr<detail::Exchange> x_;
};

class Client {
 public:
  // A TLS set-up failure (unreadable CA file) makes every https request fail with it;
  // `NewClient` reports it at once instead.
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& Options() const;

  // Sends `req` and reads the whole answer.
  asio::awaitable<Result<ClientResponse>> Do(const common::Context& ctx, ClientRequest req);
  // Sends `req` and returns once the answer head has arrived; the body is read on demand.
  asio::awaitable<Result<std::unique_ptr<StreamedResponse>>> Stream(const common::Context& ctx,
                                                                    ClientRequest req);

 private:
  friend Result<std::unique_ptr<Client>> NewClient(ClientOptions opts);
  std::shared_ptr<detail::ClientImpl> impl_;
};

// A client, or the error of its TLS set-up ("failed to create <Name> HTTP client: ...").
Result<std::unique_ptr<Client>> NewClient(ClientOptions opts);

}  // namespace quorvex::common::http
