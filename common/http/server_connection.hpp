// One accepted connection of the HTTP server: reads requests in turn, runs the handler, writes
// the answers, and keeps a detached stream going after its handler returned. Every member is
// used on the socket's executor only; other threads post to it.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/body_budget.hpp"
#include "common/http/request_context.hpp"
#include "common/http/request_parser.hpp"
#include "common/http/server_state.hpp"

namespace quorvex::common::http::detail {

namespace beast = boost::beast;
using boost::system::error_code;

class Connection final : public StreamTransport,
                         public DetachedStream,
                         public std::enable_shared_from_this<Connection> {
  template <std::size_t N>
  using Buffers = std::array<asio::const_buffer, N>;
  using Clock = std::chrono::steady_clock;

 public:
  Connection(std::shared_ptr<ServerState> server, tcp::socket socket);

  asio::any_io_executor Executor();
  // Serves requests until the connection closes or its stream is detached.
  static asio::awaitable<void> Run(std::shared_ptr<Connection> self);

  // Graceful stop: whatever the connection is waiting for, it takes only what has arrived. A
  // request read in full is still served (then the connection closes); one that is incomplete
  // is answered 503; a connection with nothing pending closes.
  void BeginShutdown();
  // Stop past its deadline: the request in flight is cancelled (it may still write) ...
  void Interrupt();
  // ... and then the socket closed.
  void ForceClose();

  // StreamTransport, for the request being served.
  asio::awaitable<bool> ReadBody(RequestContext& c) override;
  asio::awaitable<Error> SendStreamHead(const RequestContext& c) override;
  asio::awaitable<Error> SendStreamData(std::string_view a, std::string_view b) override;
  std::shared_ptr<DetachedStream> Detach(DetachedEnd on_end) override;

  // DetachedStream, for the owner of a detached stream on any thread.
  void Send(std::shared_ptr<const std::string> piece) override;
  void End() override;

 private:
  // The connection's life:
  //
  //   Idle ──bytes──▶ Reading ──request──▶ Serving ──answer written, kept alive──▶ Idle
  //                      ▲                  │  │
  //                      └──── ReadBody ────┘  └──Detach──▶ Detached (the handler may still run)
  //
  // and from every state to Closed, which is final: an error, a deadline, a refusal, the end of
  // a detached stream, the stop. A detached stream is left only for Closed; its writes come from
  // other threads through `Send` and `End`. The stop (`BeginShutdown`) cancels the reads of Idle
  // and Reading connections and lets Serving ones finish their answer.
  enum class State { Idle, Reading, Serving, Detached, Closed };
  // The watch for the client leaving during a request (`StartWatch`): off, waiting on the socket,
  // being stopped (cancelled, its handler not yet run), or over for this request (its answer is
  // being written: a watch started then would outlive the request and take the idle
  // connection's end of input from the read that waits for the next one).
  enum class Watch { Off, On, Stopping, Over };
  // Which of the connection's deadlines passed, for the reads and writes it cut short.
  enum class Expired { None, Request, Write };
  // How a detached stream ends: `End` was called, then the last chunk is on its way.
  enum class Ending { No, Requested, LastChunk };
  // How the answer to the request being served is framed.
  struct Framing {
    bool head = false;          // a HEAD request: the answer goes out without its body
    bool chunked = false;       // a streamed answer in chunks (HTTP/1.1)
    bool close_stream = false;  // a streamed answer that ends with the connection
    bool close_after = false;   // the connection closes after this answer
  };
  // What the connection's timer currently stands for.
  enum class Deadline { None, Header, Request, Idle, Write };
  // How a read for more request bytes ended.
  enum class Read { Data, Ended, TimedOut, Stopped };
  // How far a parse goes: the header; the body as far as it has arrived (no read waits); the
  // whole request.
  enum class Until { Header, Arrived, Whole };

  asio::awaitable<void> Loop();

  struct ReadResult {
    Request request;
    bool keep_alive = false;
    bool body_pending = false;
  };

  // Reads the next request's header and what of its body has arrived with it, under their
  // deadlines; nothing when the connection is done (closed, or answered with an error). A body
  // still on its way is left to `ReadBody`, its parser kept in `pending_`, so that a request
  // refused on its header (no token) costs no body memory. Otherwise the parser lives in this
  // frame only, so that a long-running request (an event stream) does not hold it.
  asio::awaitable<std::optional<ReadResult>> ReadRequest();

  // Feeds the parser as far as `until` says; false when the connection is done (closed, or
  // answered with an error).
  asio::awaitable<bool> Parse(RequestParser& parser, Until until);

  // Reads more bytes into the buffer. While the server stops, only bytes that have already
  // arrived are taken, without waiting, except on a connection that has sent nothing yet.
  asio::awaitable<Read> ReadMore();
  // A connection that has sent nothing yet when the server stops waits a moment for its first
  // bytes (at most a second, within its header deadline) before it is closed.
  asio::awaitable<Read> ReadFirstBytes();

  // A small first read, so that idle connections keep small buffers; then what the buffer has
  // room for, between 512 bytes and 64 KiB.
  std::size_t ReadSize() const;

  // Takes what the socket holds now; true when that was anything.
  bool ReadArrived();

  // Runs the handler and writes its answer; false when the connection must close. `req` is
  // taken by reference (it lives in the caller's frame) so that this frame holds one copy.
  asio::awaitable<bool> HandleRequest(Request&& req, bool keep_alive);

  asio::awaitable<bool> WriteBuffered(const RequestContext& c, bool keep_alive);

  // Status line and headers. `content_length` set: a buffered answer; unset with a body
  // allowed: a streamed one (chunked on HTTP/1.1, close-delimited on HTTP/1.0).
  void AppendHead(const RequestContext& c, std::optional<std::size_t> content_length);

  // Every write runs under the write deadline; the deadline that stood before comes back after.
  template <std::size_t N>
  asio::awaitable<Error> WriteBuffers(Buffers<N> buffers);

  // Answers a request that cannot be served, logs it and closes the connection.
  asio::awaitable<void> RejectRequest(int status, std::string_view reason, const Request& req);
  asio::awaitable<void> LingerAndClose();

  // The connection's one timer stands for `deadline_` of kind `deadline_kind_`. It is armed
  // lazily: a deadline later than the armed expiry leaves it alone, and when it fires early it
  // re-arms itself for the deadline then current; only an earlier deadline re-arms it at once.
  void SetDeadline(Clock::time_point at, Deadline kind);
  void ArmTimer(Clock::time_point at);
  void OnTimer(std::uint64_t generation);
  void Expire();

  // Starts watching the socket for the client going away, but only once the handler has
  // yielded: a handler that answers without waiting never pays for it.
  void ScheduleWatch();
  void StartWatch();
  void OnWatch(error_code ec, std::size_t n);
  void ClientGone();
  asio::awaitable<void> StopWatch();

  // ---- The detached stream, on the connection's thread ----
  void WriteDetached(std::shared_ptr<const std::string> piece);
  void StartDetachedWrite(Buffers<3> buffers, std::shared_ptr<const std::string> hold);
  void OnDetachedWrite(error_code ec);
  void EndDetached();
  // After the last piece: the final chunk, then the connection closes.
  void FinishDetached();

  // Moves along the drawing above; Closed is left for nothing, Detached only for Closed.
  void Enter(State next);
  void Close();
  void LogPanic(const RequestContext& c, std::string_view what);

  std::shared_ptr<ServerState> server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::string remote_addr_;
  asio::ip::address peer_;
  std::string client_ip_;  // for an untrusted peer, the same for every request
  std::string head_;
  std::string chunk_head_;

  const Clock::time_point accepted_;
  Clock::time_point deadline_;
  Deadline deadline_kind_ = Deadline::None;
  Clock::time_point timer_expiry_;
  std::uint64_t timer_generation_ = 0;
  RequestContext* current_ = nullptr;
  // The request's body still to be read, and the body memory the request holds.
  std::unique_ptr<RequestParser> pending_;
  BodyCharge body_charge_;
  int rejected_status_ = 0;  // of the last refusal answered
  std::uint64_t generation_ = 0;
  int version_ = 11;
  State state_ = State::Idle;
  Watch watch_ = Watch::Off;
  char peeked_ = 0;  // the watch's one byte, left in the socket
  Expired expired_ = Expired::None;
  Ending ending_ = Ending::No;
  Framing answer_;
  bool trusted_peer_ = false;
  bool first_request_ = true;
  bool timer_armed_ = false;
  bool draining_ = false;  // the server stops: nothing new is waited for
  bool client_gone_ = false;
  bool writing_ = false;  // a write of the detached stream is in flight
  std::vector<std::shared_ptr<const std::string>> queued_;
  DetachedEnd on_end_;
  Error end_error_;
};

}  // namespace quorvex::common::http::detail
