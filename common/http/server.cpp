#include "common/http/server.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quorvex::common::http {

const Error ErrServerClosed = NewError("http: Server closed");
const Error ErrClientGone = NewError("client closed the connection");
const Error ErrServerStopped = NewError("server stopped");
const Error ErrWriteTimeout = NewError("write to the client timed out");

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::use_awaitable;
// How long an error answer waits for the client to stop sending before the socket closes, so
// that unread request bytes do not turn the close into a reset that loses the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;
// The first read of a request; larger requests are read on in larger pieces.
constexpr std::size_t kFirstRead = 2048;
// Read buffers above this size are released between requests.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;

std::string_view SV(beast::string_view s) {
  return {s.data(), s.size()};
}

bool IsTokenChar(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(c) != std::string_view::npos;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return false;
}

void AppendInt(std::string& out, std::uint64_t v, int base = 10) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, res.ptr);
}

// "Mon, 02 Jan 2006 15:04:05 GMT", recomputed at most once per second per thread.
std::string_view HTTPDate() {
  thread_local std::time_t cached_at = 0;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = now;
  }
  return {text, len};
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  std::string out;
  if (ep.address().is_v6()) {
    out = "[" + ep.address().to_string() + "]:";
  } else {
    out = ep.address().to_string() + ":";
  }
  AppendInt(out, ep.port());
  return out;
}

// Reads the request line, the fields and the body straight into a `Request`.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request req;
  bool expect_continue = false;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    req.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code&) override {
    if (f == bhttp::field::expect && EqualsIgnoreCase(SV(value), "100-continue")) {
      expect_continue = true;
    }
    req.headers.Add(SV(name), SV(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // A declared length is only a hint: the bytes may never come.
    if (length)
      req.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

namespace detail {

class Connection;

struct ServerState {
  ServerState(runtime::IoPool& p, Handler& h, ServerOptions o, logger::Logger l)
      : pool(p),
        handler(h),
        options(std::move(o)),
        logger(std::move(l)),
        refusals(logger.WithSampling(1, 1000, std::chrono::seconds(1))) {}

  runtime::IoPool& pool;
  Handler& handler;
  const ServerOptions options;
  const logger::Logger logger;
  // Refused connections come in floods: a line now and then says so.
  const logger::Logger refusals;

  std::atomic<bool> stopping{false};
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::any_io_executor> acceptor_executor;
  std::atomic<std::uint16_t> port{0};
  std::string address;  // set once by Listen

  std::mutex mu;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;

  std::size_t LiveConnections() {
    std::lock_guard lock(mu);
    return connections.size();
  }
  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Connection>> out;
    out.reserve(connections.size());
    for (auto& [ptr, conn] : connections) out.push_back(conn);
    return out;
  }
};

// One accepted connection: reads requests in turn, runs the handler, writes the answers.
// Every member is used on the socket's executor only; other threads post to it.
class Connection final : public StreamTransport,
                         public DetachedStream,
                         public std::enable_shared_from_this<Connection> {
  template <std::size_t N>
  using Buffers = std::array<asio::const_buffer, N>;
  using Clock = std::chrono::steady_clock;

 public:
  Connection(std::shared_ptr<ServerState> state, tcp::socket socket)
      : state_(std::move(state)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        watch_done_(socket_.get_executor()),
        accepted_(Clock::now()) {
    error_code ec;
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = FormatEndpoint(peer);
      peer_ = peer.address();
    }
    trusted_peer_ = state_->options.TrustedProxies.Contains(peer_);
    if (!trusted_peer_) client_ip_ = state_->options.TrustedProxies.ClientIP(peer_, Headers{});
  }

  asio::any_io_executor Executor() { return socket_.get_executor(); }

  static asio::awaitable<void> Run(std::shared_ptr<Connection> self) {
    try {
      co_await self->Loop();
    } catch (const std::exception& e) {
      self->state_->logger.Error("HTTP connection failed", {logger::String("error", e.what())});
    }
    // A detached stream stays in the server's set until it is over (`Close`).
    if (self->detached_ && !self->closed_) co_return;
    self->Close();
    std::lock_guard lock(self->state_->mu);
    self->state_->connections.erase(self.get());
  }

  // Graceful stop: whatever the connection is waiting for, it takes only what has arrived. A
  // request read in full is still served (then the connection closes); one that is incomplete
  // is answered 503; a connection with nothing pending closes.
  void BeginShutdown() {
    draining_ = true;
    if (detached_) {
      // A detached stream has no answer to finish: it ends in order now.
      EndDetached();
      return;
    }
    if (phase_ != Phase::Active) {
      error_code ec;
      socket_.cancel(ec);
    }
  }

  // Stop past its deadline: the request in flight is cancelled and the socket closed.
  void ForceClose() {
    if (current_) current_->FailStream(ErrServerStopped);
    Close();
  }

  std::shared_ptr<DetachedStream> Detach(DetachedEnd on_end) override {
    if (closed_ || client_gone_) return nullptr;
    detached_ = true;
    on_end_ = std::move(on_end);
    return std::shared_ptr<DetachedStream>(shared_from_this(), static_cast<DetachedStream*>(this));
  }

  void Send(std::shared_ptr<const std::string> piece) override {
    if (!piece || piece->empty()) return;
    asio::post(socket_.get_executor(), [self = shared_from_this(), piece = std::move(piece)] {
      if (self->closed_ || self->ending_) return;
      if (self->writing_) {
        if (self->queued_.size() < kMaxQueued) self->queued_.push_back(std::move(piece));
        return;
      }
      self->WriteDetached(std::move(piece));
    });
  }

  void End() override {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->EndDetached(); });
  }

  asio::awaitable<Error> SendStreamHead(const RequestContext& c) override {
    head_.clear();
    AppendHead(c, std::nullopt);
    // The handler's own "Connection: close" is remembered here: the context lets go of its
    // response headers once they are sent.
    stream_close_ = stream_close_ || HasToken(c.ResponseHeaders().Get("Connection"), "close");
    auto err = co_await WriteBuffers(Buffers<1>{asio::buffer(head_)});
    // A stream may stay open for hours: it keeps no head buffer meanwhile.
    std::string().swap(head_);
    co_return err;
  }

  asio::awaitable<Error> SendStreamData(std::string_view a, std::string_view b) override {
    if (head_request_) co_return Error();
    if (!chunked_) {
      co_return co_await WriteBuffers(Buffers<2>{asio::buffer(a), asio::buffer(b)});
    }
    chunk_head_.clear();
    AppendInt(chunk_head_, a.size() + b.size(), 16);
    chunk_head_.append("\r\n");
    co_return co_await WriteBuffers(Buffers<4>{asio::buffer(chunk_head_), asio::buffer(a),
                                               asio::buffer(b), asio::buffer("\r\n", 2)});
  }

 private:
  enum class Phase { Idle, Reading, Active };
  // What the connection's timer currently stands for.
  enum class Deadline { None, Header, Request, Idle, Write };
  // How a read for more request bytes ended.
  enum class Read { Data, Ended, TimedOut, Stopped };

  asio::awaitable<void> Loop() {
    draining_ = state_->stopping.load();
    for (;;) {
      if (buffer_.size() == 0) {
        phase_ = Phase::Idle;
        // A new connection's header time counts from the accept; a kept-alive one waits for its
        // next request at most the idle timeout.
        if (first_request_) {
          SetDeadline(accepted_ + state_->options.ReadHeaderTimeout, Deadline::Header);
        } else if (state_->options.IdleTimeout.count() > 0) {
          SetDeadline(Clock::now() + state_->options.IdleTimeout, Deadline::Idle);
        }
        if (co_await ReadMore() != Read::Data) co_return;
      }
      phase_ = Phase::Reading;
      auto read = co_await ReadRequest();
      if (!read) co_return;
      deadline_kind_ = Deadline::None;
      phase_ = Phase::Active;

      Request& req = read->request;
      if (!ParseTarget(req.target, req.path, req.raw_query)) {
        co_await RejectRequest(400, "Bad Request", req);
        co_return;
      }
      req.remote_addr = remote_addr_;
      req.client_ip =
          trusted_peer_ ? state_->options.TrustedProxies.ClientIP(peer_, req.headers) : client_ip_;
      if (!co_await HandleRequest(std::move(req), read->keep_alive)) co_return;

      if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    }
  }

  struct ReadResult {
    Request request;
    bool keep_alive = false;
  };

  // Reads the next request, header and body, under their deadlines; nothing when the connection
  // is done (closed, or answered with an error). The parser lives in this frame only, so that a
  // long-running request (an event stream) does not hold it.
  asio::awaitable<std::optional<ReadResult>> ReadRequest() {
    const auto start = first_request_ ? accepted_ : Clock::now();
    first_request_ = false;
    SetDeadline(start + state_->options.ReadHeaderTimeout, Deadline::Header);

    RequestParser parser;
    parser.header_limit(state_->options.MaxHeaderBytes);
    parser.body_limit(state_->options.MaxBodyBytes);
    if (!co_await Parse(parser, false)) co_return std::nullopt;

    if (!parser.is_done()) {
      if (state_->options.ReadTimeout.count() > 0) {
        SetDeadline(start + state_->options.ReadTimeout, Deadline::Request);
      } else {
        deadline_kind_ = Deadline::None;
      }
      if (parser.expect_continue && parser.req.version >= 11 && !draining_) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await WriteBuffers(Buffers<1>{asio::buffer(kContinue)})) co_return std::nullopt;
      }
      if (!co_await Parse(parser, true)) co_return std::nullopt;
    }
    co_return ReadResult{std::move(parser.req), parser.keep_alive()};
  }

  // Feeds the parser until the header (`whole` false) or the whole request is in; false when the
  // connection is done (closed, or answered with an error).
  asio::awaitable<bool> Parse(RequestParser& parser, bool whole) {
    parser.eager(whole);
    for (;;) {
      if (buffer_.size() > 0) {
        error_code ec;
        auto used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != bhttp::error::need_more) {
          if (ec == bhttp::error::header_limit) {
            co_await RejectRequest(431, "Request Header Fields Too Large", parser.req);
          } else if (ec == bhttp::error::body_limit) {
            co_await RejectRequest(413, "Request Entity Too Large", parser.req);
          } else {
            co_await RejectRequest(400, "Bad Request", parser.req);
          }
          co_return false;
        }
        if (whole ? parser.is_done() : parser.is_header_done()) co_return true;
        if (used > 0 && buffer_.size() > 0) continue;
      }
      switch (co_await ReadMore()) {
        case Read::Data:
          continue;
        case Read::TimedOut:
          // The request's deadline passed during the body; a header that did not come in time,
          // or a peer that left, gets nothing.
          if (whole) co_await RejectRequest(408, "Request Timeout", parser.req);
          co_return false;
        case Read::Stopped:
          // A request begun but cut by the stop is refused.
          co_await RejectRequest(503, "Service Unavailable", parser.req);
          co_return false;
        case Read::Ended:
          co_return false;
      }
    }
  }

  // Reads more bytes into the buffer. While the server stops, only bytes that have already
  // arrived are taken, without waiting.
  asio::awaitable<Read> ReadMore() {
    if (closed_) co_return Read::Ended;
    if (!draining_) {
      error_code ec;
      auto n = co_await socket_.async_read_some(buffer_.prepare(ReadSize()),
                                                asio::redirect_error(kAwait, ec));
      if (!ec) {
        buffer_.commit(n);
        co_return Read::Data;
      }
      if (request_timed_out_) co_return Read::TimedOut;
      if (closed_ || ec != asio::error::operation_aborted || !draining_) co_return Read::Ended;
    }
    co_return ReadArrived() ? Read::Data : Read::Stopped;
  }

  // A small first read, so that idle connections keep small buffers; then what the buffer has
  // room for, between 512 bytes and 64 KiB.
  std::size_t ReadSize() const {
    if (buffer_.size() == 0) return kFirstRead;
    return std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 512, 64 * 1024);
  }

  // Takes what the socket holds now; true when that was anything.
  bool ReadArrived() {
    if (closed_) return false;
    error_code ec;
    socket_.non_blocking(true, ec);
    std::size_t total = 0;
    // What the kernel holds is bounded by its buffer; the cap only guards the loop.
    for (int i = 0; i < 64 && !ec; ++i) {
      auto n = socket_.read_some(buffer_.prepare(ReadSize()), ec);
      buffer_.commit(n);
      total += n;
    }
    return total > 0;
  }

  // Runs the handler and writes its answer; false when the connection must close. `req` is
  // taken by reference (it lives in the caller's frame) so that this frame holds one copy.
  asio::awaitable<bool> HandleRequest(Request&& req, bool keep_alive) {
    head_request_ = req.method == "HEAD";
    version_ = req.version;
    close_after_ = !keep_alive || draining_ || state_->stopping.load();
    chunked_ = false;
    stream_close_ = false;
    auto [ctx, cancel] = common::Context::Background().WithCancel();
    RequestContext c(std::move(req), ctx, this);
    c.SetCancel(cancel);
    current_ = &c;
    ++generation_;
    ScheduleWatch();

    bool failed = false;
    try {
      co_await state_->handler.ServeHTTP(c);
    } catch (const std::exception& e) {
      failed = true;
      LogPanic(c, e.what());
    } catch (...) {
      failed = true;
      LogPanic(c, "unknown exception");
    }
    if (detached_ && !closed_) {
      current_ = nullptr;
      cancel();
      if (failed) {
        // The handler threw after detaching: nothing may own the stream, so it ends here.
        Close();
      } else if (!watching_ && buffer_.size() == 0) {
        // The stream lives on without this frame; the watch for the client leaving goes on.
        buffer_.shrink_to_fit();
        StartWatch();
      }
      co_return false;
    }
    co_await StopWatch();
    if (closed_) {
      current_ = nullptr;
      cancel();
      co_return false;
    }

    keep_alive = keep_alive && !client_gone_ && !draining_ && !state_->stopping.load() &&
                 !HasToken(c.ResponseHeaders().Get("Connection"), "close");
    bool ok;
    if (failed) {
      if (!c.Written()) {
        RequestContext fallback(http::Request{}, {}, nullptr);
        fallback.String(500, "Internal Server Error");
        co_await WriteBuffered(fallback, false);
      }
      ok = false;
    } else if (c.Streaming()) {
      ok = !co_await c.Flush() && chunked_;
      if (ok && !head_request_) {
        static constexpr std::string_view kLastChunk = "0\r\n\r\n";
        ok = !co_await WriteBuffers(Buffers<1>{asio::buffer(kLastChunk)});
      }
      ok = ok && keep_alive && !stream_close_;
    } else {
      ok = co_await WriteBuffered(c, keep_alive) && keep_alive;
    }
    current_ = nullptr;
    cancel();
    co_return ok;
  }

  asio::awaitable<bool> WriteBuffered(const RequestContext& c, bool keep_alive) {
    head_.clear();
    std::string_view body = c.Body();
    bool body_allowed = BodyAllowed(c.Status());
    close_after_ = !keep_alive;
    AppendHead(c, body_allowed ? std::optional<std::size_t>(body.size()) : std::nullopt);
    if (head_request_ || !body_allowed) body = {};
    co_return !co_await WriteBuffers(Buffers<2>{asio::buffer(head_), asio::buffer(body)});
  }

  static bool BodyAllowed(int status) {
    return !((status >= 100 && status <= 199) || status == 204 || status == 304);
  }

  // Status line and headers. `content_length` set: a buffered answer; unset with a body
  // allowed: a streamed one (chunked on HTTP/1.1, close-delimited on HTTP/1.0).
  void AppendHead(const RequestContext& c, std::optional<std::size_t> content_length) {
    int status = c.Status();
    if (status < 100 || status > 999) status = 500;
    bool streamed = c.Streaming();
    bool body_allowed = BodyAllowed(status);
    if (streamed) {
      chunked_ = version_ >= 11 && body_allowed;
      stream_close_ = !chunked_;
      close_after_ = close_after_ || stream_close_;
    }
    head_.append(version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    AppendInt(head_, static_cast<std::uint64_t>(status));
    head_.push_back(' ');
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    if (reason != "<unknown-status>") head_.append(reason.data(), reason.size());
    head_.append("\r\n");

    bool has_date = false;
    bool has_connection = false;
    for (const auto& [name, value] : c.ResponseHeaders()) {
      if (!ValidFieldName(name) || EqualsIgnoreCase(name, "Content-Length") ||
          EqualsIgnoreCase(name, "Transfer-Encoding")) {
        continue;
      }
      if (EqualsIgnoreCase(name, "Connection")) {
        if (close_after_) continue;
        has_connection = true;
      }
      if (EqualsIgnoreCase(name, "Date")) has_date = true;
      head_.append(name);
      head_.append(": ");
      for (char ch : value) head_.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
      head_.append("\r\n");
    }
    if (!has_date) {
      head_.append("Date: ");
      head_.append(HTTPDate());
      head_.append("\r\n");
    }
    if (content_length) {
      head_.append("Content-Length: ");
      AppendInt(head_, *content_length);
      head_.append("\r\n");
    } else if (streamed && chunked_) {
      head_.append("Transfer-Encoding: chunked\r\n");
    }
    if (close_after_) {
      head_.append("Connection: close\r\n");
    } else if (version_ < 11 && !has_connection) {
      head_.append("Connection: keep-alive\r\n");
    }
    head_.append("\r\n");
  }

  // Every write runs under the write deadline; the deadline that stood before comes back after.
  template <std::size_t N>
  asio::awaitable<Error> WriteBuffers(Buffers<N> buffers) {
    if (write_timed_out_) co_return ErrWriteTimeout;
    if (closed_) co_return ErrServerStopped;
    const auto saved_at = deadline_;
    const auto saved_kind = deadline_kind_;
    if (state_->options.WriteTimeout.count() > 0) {
      SetDeadline(Clock::now() + state_->options.WriteTimeout, Deadline::Write);
    }
    error_code ec;
    co_await asio::async_write(socket_, buffers, asio::redirect_error(kAwait, ec));
    if (deadline_kind_ == Deadline::Write) {
      deadline_ = saved_at;
      deadline_kind_ = saved_kind;
    }
    if (ec) {
      if (write_timed_out_) co_return ErrWriteTimeout;
      if (closed_) co_return ErrServerStopped;
      co_return Errorf("failed to write response: {}", ec.message());
    }
    co_return Error();
  }

  // Answers a request that cannot be served, logs it and closes the connection.
  asio::awaitable<void> RejectRequest(int status, std::string_view reason, const Request& req) {
    state_->logger.Info(
        "Request rejected",
        {logger::Int("status", status), logger::BoundedString("method", req.method),
         logger::BoundedString("target", req.target), logger::String("remote_addr", remote_addr_)});
    head_.clear();
    head_.append("HTTP/1.1 ");
    AppendInt(head_, static_cast<std::uint64_t>(status));
    head_.push_back(' ');
    head_.append(reason);
    head_.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    AppendInt(head_, static_cast<std::uint64_t>(status));
    head_.push_back(' ');
    head_.append(reason);
    request_timed_out_ = false;
    if (co_await WriteBuffers(Buffers<1>{asio::buffer(head_)})) co_return;
    co_await LingerAndClose();
  }

  asio::awaitable<void> LingerAndClose() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (draining_) {
      // The stop does not wait for the client: take what has arrived, so that closing does not
      // turn into a reset that loses the answer.
      ReadArrived();
      Close();
      co_return;
    }
    SetDeadline(Clock::now() + kLingerTime, Deadline::Idle);
    std::array<char, 4096> scratch;
    std::size_t drained = 0;
    while (drained < kLingerBytes) {
      auto n =
          co_await socket_.async_read_some(asio::buffer(scratch), asio::redirect_error(kAwait, ec));
      if (ec) break;
      drained += n;
    }
    Close();
  }

  // The connection's one timer stands for `deadline_` of kind `deadline_kind_`. It is armed
  // lazily: a deadline later than the armed expiry leaves it alone, and when it fires early it
  // re-arms itself for the deadline then current; only an earlier deadline re-arms it at once.
  void SetDeadline(Clock::time_point at, Deadline kind) {
    deadline_ = at;
    deadline_kind_ = kind;
    if (!timer_armed_ || at < timer_expiry_) ArmTimer(at);
  }

  void ArmTimer(Clock::time_point at) {
    timer_armed_ = true;
    timer_expiry_ = at;
    ++timer_generation_;
    timer_.expires_at(at);  // a wait still pending completes as aborted, and is ignored
    timer_.async_wait(
        [self = shared_from_this(), gen = timer_generation_](error_code) { self->OnTimer(gen); });
  }

  void OnTimer(std::uint64_t generation) {
    if (generation != timer_generation_) return;
    timer_armed_ = false;
    if (closed_ || deadline_kind_ == Deadline::None) return;
    if (Clock::now() < deadline_) {
      ArmTimer(deadline_);
      return;
    }
    Expire();
  }

  void Expire() {
    auto kind = std::exchange(deadline_kind_, Deadline::None);
    error_code ec;
    switch (kind) {
      case Deadline::Header:
      case Deadline::Idle:
        Close();
        break;
      case Deadline::Request:
        // The reading loop answers 408.
        request_timed_out_ = true;
        socket_.cancel(ec);
        break;
      case Deadline::Write:
        write_timed_out_ = true;
        if (current_) current_->FailStream(ErrWriteTimeout);
        if (!end_error_) end_error_ = ErrWriteTimeout;
        // A reset, not an orderly close: the client takes nothing, so what the kernel still
        // holds for it (megabytes per connection) is dropped at once.
        socket_.set_option(asio::socket_base::linger(true, 0), ec);
        Close();
        break;
      case Deadline::None:
        break;
    }
  }

  // Starts watching the socket for the client going away, but only once the handler has
  // yielded: a handler that answers without waiting never pays for it.
  void ScheduleWatch() {
    asio::post(socket_.get_executor(), [self = shared_from_this(), gen = generation_] {
      if (self->current_ && self->generation_ == gen && !self->watching_ && !self->closed_ &&
          self->buffer_.size() == 0) {
        self->buffer_.shrink_to_fit();
        self->StartWatch();
      }
    });
  }

  void StartWatch() {
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](error_code ec) { self->OnWatch(ec); });
  }

  void OnWatch(error_code ec) {
    if (!ec && !stop_watch_) {
      char byte;
      auto n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        StartWatch();
        return;
      }
      if (n > 0 && detached_) {
        // Nothing more is read on a detached stream: what the client sends is dropped.
        std::array<char, 512> scratch;
        while (::recv(socket_.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) {
        }
        StartWatch();
        return;
      }
      if (n <= 0) ClientGone();
      // n > 0: the next request is arriving; it stays in the socket for the next read.
    } else if (ec && ec != asio::error::operation_aborted) {
      ClientGone();
    }
    watching_ = false;
    if (stop_watch_) watch_done_.cancel();
  }

  void ClientGone() {
    client_gone_ = true;
    if (current_) current_->FailStream(ErrClientGone);
    if (detached_) Close();
  }

  // ---- The detached stream, on the connection's thread ----

  void WriteDetached(std::shared_ptr<const std::string> piece) {
    writing_ = true;
    chunk_head_.clear();
    Buffers<3> buffers{asio::buffer(*piece)};
    if (chunked_) {
      AppendInt(chunk_head_, piece->size(), 16);
      chunk_head_.append("\r\n");
      buffers = {asio::buffer(chunk_head_), asio::buffer(*piece), asio::buffer("\r\n", 2)};
    }
    StartDetachedWrite(buffers, std::move(piece));
  }

  void StartDetachedWrite(Buffers<3> buffers, std::shared_ptr<const std::string> hold) {
    if (state_->options.WriteTimeout.count() > 0) {
      SetDeadline(Clock::now() + state_->options.WriteTimeout, Deadline::Write);
    }
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), hold = std::move(hold)](
                          error_code ec, std::size_t) { self->OnDetachedWrite(ec); });
  }

  void OnDetachedWrite(error_code ec) {
    writing_ = false;
    if (deadline_kind_ == Deadline::Write) deadline_kind_ = Deadline::None;
    if (closed_) return;
    if (ec) {
      end_error_ = Errorf("failed to write response: {}", ec.message());
      Close();
      return;
    }
    if (!queued_.empty()) {
      auto next = std::move(queued_.front());
      queued_.erase(queued_.begin());
      WriteDetached(std::move(next));
      return;
    }
    if (ending_) FinishDetached();
  }

  void EndDetached() {
    if (closed_ || ending_) return;
    ending_ = true;
    if (!writing_ && queued_.empty()) FinishDetached();
  }

  // After the last piece: the final chunk, then the connection closes.
  void FinishDetached() {
    if (!chunked_ || end_written_) {
      Close();
      return;
    }
    end_written_ = true;
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    writing_ = true;
    StartDetachedWrite(Buffers<3>{asio::buffer(kLastChunk)}, nullptr);
  }

  asio::awaitable<void> StopWatch() {
    if (!watching_) co_return;
    stop_watch_ = true;
    error_code ec;
    socket_.cancel(ec);
    watch_done_.expires_at(asio::steady_timer::time_point::max());
    while (watching_) {
      co_await watch_done_.async_wait(asio::redirect_error(kAwait, ec));
    }
    stop_watch_ = false;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    deadline_kind_ = Deadline::None;
    error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    if (detached_) {
      // A detached stream leaves the server's set here; its owner hears of the end.
      auto self = shared_from_this();
      queued_.clear();
      {
        std::lock_guard lock(state_->mu);
        state_->connections.erase(this);
      }
      if (auto on_end = std::exchange(on_end_, nullptr)) on_end(std::move(end_error_));
    }
  }

  void LogPanic(const RequestContext& c, std::string_view what) {
    state_->logger.Error(
        "Unhandled exception in HTTP handler",
        {logger::String("error", what), logger::BoundedString("method", c.Method()),
         logger::BoundedString("path", c.Path()), logger::String("remote_addr", remote_addr_)});
  }

  std::shared_ptr<ServerState> state_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer watch_done_;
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
  std::uint64_t generation_ = 0;
  int version_ = 11;
  Phase phase_ = Phase::Idle;
  bool trusted_peer_ = false;
  bool first_request_ = true;
  bool timer_armed_ = false;
  bool request_timed_out_ = false;
  bool write_timed_out_ = false;
  bool draining_ = false;
  bool closed_ = false;
  bool watching_ = false;
  bool stop_watch_ = false;
  bool client_gone_ = false;
  bool head_request_ = false;
  bool chunked_ = false;
  bool stream_close_ = false;
  bool close_after_ = false;
  // The detached stream (`Detach`).
  bool detached_ = false;
  bool writing_ = false;
  bool ending_ = false;
  bool end_written_ = false;
  std::vector<std::shared_ptr<const std::string>> queued_;
  DetachedEnd on_end_;
  Error end_error_;
};

}  // namespace detail

namespace {

using detail::Connection;
using detail::ServerState;

bool TemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         ec == asio::error::interrupted || ec == asio::error::connection_reset ||
         ec.value() == ENFILE;
}

// A connection over the cap: answered at once without waiting for anything. The request that may
// already be there is taken first, so that closing does not reset the connection before the
// client has read the answer.
void Refuse(tcp::socket& socket) {
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 23\r\nConnection: close\r\n\r\n503 Service Unavailable";
  error_code ec;
  socket.non_blocking(true, ec);
  std::array<char, 4096> scratch;
  for (int i = 0; i < 16 && !ec; ++i) socket.read_some(asio::buffer(scratch), ec);
  socket.send(asio::buffer(kAnswer), 0, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// Takes an accepted socket into service, or refuses it when the connection cap is reached.
void StartConnection(const std::shared_ptr<ServerState>& st, tcp::socket socket) {
  error_code ec;
  const auto cap = st->options.MaxConnections;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(st->mu);
    if (cap == 0 || st->connections.size() < cap) {
      socket.set_option(tcp::no_delay(true), ec);
      conn = std::make_shared<Connection>(st, std::move(socket));
      st->connections.emplace(conn.get(), conn);
    }
  }
  if (!conn) {
    Refuse(socket);
    st->refusals.Warn("Connection refused, too many open connections",
                      {logger::Int("max_connections", static_cast<std::int64_t>(cap))});
    return;
  }
  auto conn_ex = conn->Executor();
  runtime::Spawn(conn_ex, Connection::Run(std::move(conn)));
}

// On the listener's own thread at Stop: the connections still waiting in the listen queue are
// taken (they are served, refused or closed like every other connection while the server stops)
// instead of being reset with the listener.
void CloseListener(const std::shared_ptr<ServerState>& st) {
  if (!st->acceptor) return;
  error_code ec;
  st->acceptor->cancel(ec);
  st->acceptor->non_blocking(true, ec);
  for (;;) {
    tcp::socket socket(st->pool.Next());
    st->acceptor->accept(socket, ec);
    if (ec) break;
    StartConnection(st, std::move(socket));
  }
  st->acceptor.reset();
}

// Splits "host:port" / "[v6]:port" / ":port".
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    host.assign(addr.substr(1, close - 1));
    port.assign(addr.substr(close + 2));
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host.assign(addr.substr(0, colon));
  port.assign(addr.substr(colon + 1));
  return host.find(':') == std::string::npos;
}

}  // namespace

Server::Server(runtime::IoPool& pool, Handler& handler, ServerOptions options,
               logger::Logger logger)
    : state_(std::make_shared<ServerState>(pool, handler, std::move(options), std::move(logger))) {}

Server::~Server() = default;

std::uint16_t Server::Port() const {
  return state_->port.load();
}

std::string Server::Address() const {
  std::lock_guard lock(state_->mu);
  return state_->address;
}

asio::awaitable<Error> Server::Listen() {
  auto st = state_;
  const std::string& addr = st->options.Addr;
  if (st->stopping.load()) co_return ErrServerClosed;
  std::string host, port_text;
  if (!SplitHostPort(addr, host, port_text)) {
    co_return Errorf("listen tcp {}: missing port in address", addr);
  }
  unsigned port = 0;
  auto [ptr, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535) {
    co_return Errorf("listen tcp {}: invalid port {}", addr, port_text);
  }

  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<std::uint16_t>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<std::uint16_t>(port));
  } else {
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(host, port_text, tcp::resolver::passive,
                                                   asio::redirect_error(kAwait, ec));
    if (ec) co_return Errorf("listen tcp {}: lookup {}: {}", addr, host, ec.message());
    // IPv4 first, as "localhost" is expected to mean 127.0.0.1.
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (const auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) co_return Errorf("listen tcp {}: no address for {}", addr, host);
  }

  Error last;
  for (const auto& ep : candidates) {
    tcp::acceptor acceptor(ex);
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      last = Errorf("listen tcp {}: socket: {}", addr, ec.message());
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (host.empty() && ep.address().is_v6()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.bind(ep, ec);
    if (ec) {
      last = Errorf("listen tcp {}: bind: {}", addr, ec.message());
      continue;
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last = Errorf("listen tcp {}: listen: {}", addr, ec.message());
      continue;
    }
    auto local = acceptor.local_endpoint(ec);
    {
      std::lock_guard lock(st->mu);
      st->address = FormatEndpoint(local);
    }
    st->port.store(local.port());
    st->acceptor.emplace(std::move(acceptor));
    {
      std::lock_guard lock(st->mu);
      st->acceptor_executor = ex;
    }
    co_return Error();
  }
  co_return last;
}

asio::awaitable<Error> Server::Serve() {
  auto st = state_;
  if (st->stopping.load()) co_return ErrServerClosed;
  if (!st->acceptor) co_return NewError("http: server is not listening");
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    // Stop destroys the listener on this executor; it may do so while this loop sleeps.
    if (st->stopping.load() || !st->acceptor) co_return ErrServerClosed;
    error_code ec;
    auto socket =
        co_await st->acceptor->async_accept(st->pool.Next(), asio::redirect_error(kAwait, ec));
    // A connection accepted as the stop began is still handled (it drains like the others).
    if (!ec) StartConnection(st, std::move(socket));
    if (st->stopping.load()) co_return ErrServerClosed;
    if (ec) {
      if (!TemporaryAcceptError(ec)) co_return Errorf("accept: {}", ec.message());
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      st->logger.Warn("HTTP accept failed, retrying",
                      {logger::String("error", ec.message()), logger::Duration("retry_in", delay)});
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(asio::redirect_error(kAwait, ec));
      continue;
    }
    delay = std::chrono::milliseconds(0);
  }
}

asio::awaitable<Error> Server::ListenAndServe() {
  if (auto err = co_await Listen()) co_return err;
  co_return co_await Serve();
}

asio::awaitable<Error> Server::Stop(const common::Context& ctx) {
  auto st = state_;
  st->stopping.store(true);
  std::optional<asio::any_io_executor> acceptor_executor;
  {
    std::lock_guard lock(st->mu);
    acceptor_executor = st->acceptor_executor;
  }
  if (acceptor_executor) {
    // Closed on its own thread, so that it never outlives its io_context.
    asio::post(*acceptor_executor, [st] { CloseListener(st); });
  }
  for (auto& conn : st->Snapshot()) {
    asio::post(conn->Executor(), [conn] { conn->BeginShutdown(); });
  }
  // Poll for the connections to drain, as the connections run on other threads.
  auto interval = std::chrono::milliseconds(1);
  for (;;) {
    if (st->LiveConnections() == 0) co_return Error();
    if (auto err = ctx.Err()) {
      for (auto& conn : st->Snapshot()) {
        asio::post(conn->Executor(), [conn] { conn->ForceClose(); });
      }
      co_return err;
    }
    co_await runtime::SleepFor(ctx, interval);
    interval = std::min(interval * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace quorvex::common::http
