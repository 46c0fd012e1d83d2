// One request of the HTTP client and its answer: connecting (or taking a pooled connection), the
// TLS handshake, sending, reading the head and then the body on demand, the deadline, the
// cancellation and the one retry on a fresh connection.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/client.hpp"
#include "common/http/headers.hpp"
#include "common/http/url.hpp"

namespace quorvex::common::http::detail {

class ClientImpl;
class Conn;
class PoolShard;

struct ReadOutcome {
  std::size_t n = 0;
  Error err;
};

// Everything but the atomic flags is touched on `ex` only.
struct Exchange {
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;
  enum class Phase { kHead, kBody };

  std::shared_ptr<ClientImpl> client;
  asio::any_io_executor ex;
  std::shared_ptr<PoolShard> shard;
  std::string op;
  std::string url;
  ParsedURL target;
  boost::beast::http::request<boost::beast::http::string_body> req;
  std::string head;  // the request line and fields of `req` as sent
  std::optional<Clock::time_point> deadline;
  bool deadline_from_timeout = false;

  std::shared_ptr<Conn> conn;
  std::shared_ptr<asio::ip::tcp::resolver> resolver;
  std::optional<boost::beast::http::response_parser<boost::beast::http::buffer_body>> parser;
  CancelRegistration cancel_reg;
  bool busy = false;      // an operation on `conn` or `resolver` is pending
  bool finished = false;  // the body was read to its end
  Error aborted;          // ErrCanceled or ErrBodyClosed once the exchange was stopped
                          // from outside
  Error failed;           // the first failure, repeated to later reads
  std::atomic<bool> close_requested{false};
  // Set once the body was read to its end and the connection handed back: closing then has nothing
  // left to stop.
  std::atomic<bool> done{false};
  std::vector<char> scratch;  // body bytes on their way to a reader on another context

  int status = 0;
  Headers header;

  // The URL's query values are redacted: injected secrets travel there.
  Error Wrap(const Error& cause) const;
  bool DeadlinePassed() const;

  // Stops the exchange from outside (cancellation, Close). Runs on `ex`.
  void Abort(const Error& why);
  void ApplyDeadline();
  // The cause of a failed operation, and the end of the connection.
  Error Fail(const error_code& ec, std::string_view what, Phase phase);
  Error End(const Error& cause);
  // The body is complete: the connection goes back to the pool when both sides allow it.
  void Finish();

  asio::awaitable<Error> Connect();
  asio::awaitable<error_code> Write();
  // Feeds the parser until it takes one step (the head, a piece of the body, the end) or fails;
  // what arrived beyond that step waits in the connection's buffer for the next one.
  asio::awaitable<error_code> ParseSome();
  asio::awaitable<error_code> ReadHead();
  // Connects (or reuses a pooled connection), sends the request and reads the answer head.
  asio::awaitable<Error> Send();

  // Reads up to `n` body bytes into `buf`; 0 at the end. Runs on `ex`.
  asio::awaitable<ReadOutcome> ReadBody(char* buf, std::size_t n);
  // ReadBody for a caller on another context: the bytes travel through `scratch`, so that the
  // caller's buffer is only touched on the caller's own thread.
  static asio::awaitable<ReadOutcome> ReadBodyForeign(std::shared_ptr<Exchange> self,
                                                      std::size_t n);
};

// Checks and sends `r` and reads the answer head, on the calling coroutine's executor.
asio::awaitable<Result<std::shared_ptr<Exchange>>> StartExchange(std::shared_ptr<ClientImpl> client,
                                                                 const common::Context& ctx,
                                                                 ClientRequest r);

}  // namespace quorvex::common::http::detail
