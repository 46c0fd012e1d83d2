#include "common/http/server_connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>
#include <exception>

#include "common/http/grammar.hpp"
#include "common/http/request_parser.hpp"
#include "common/http/url.hpp"

namespace quorvex::common::http::detail {

namespace bhttp = boost::beast::http;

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
// How long a connection that has not sent a byte yet is given for its request once the server
// stops: its client has just connected and is about to send it.
constexpr auto kFirstRequestGrace = std::chrono::seconds(1);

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

}  // namespace

Connection::Connection(std::shared_ptr<ServerState> server, tcp::socket socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      accepted_(Clock::now()) {
  error_code ec;
  auto peer = socket_.remote_endpoint(ec);
  if (!ec) {
    remote_addr_ = FormatEndpoint(peer);
    peer_ = peer.address();
  }
  trusted_peer_ = server_->options.TrustedProxies.Contains(peer_);
  if (!trusted_peer_) client_ip_ = server_->options.TrustedProxies.ClientIP(peer_, Headers{});
}

asio::any_io_executor Connection::Executor() {
  return socket_.get_executor();
}

asio::awaitable<void> Connection::Run(std::shared_ptr<Connection> self) {
  try {
    co_await self->Loop();
  } catch (const std::exception& e) {
    self->server_->logger.Error("HTTP connection failed", {logger::String("error", e.what())});
  }
  // A detached stream stays in the server's set until it is over (`Close`).
  if (self->state_ == State::Detached) co_return;
  self->Close();
  std::lock_guard lock(self->server_->mu);
  self->server_->connections.erase(self.get());
}

void Connection::BeginShutdown() {
  draining_ = true;
  if (state_ == State::Detached) {
    // A detached stream has no answer to finish: it ends in order now.
    EndDetached();
    return;
  }
  if (state_ == State::Idle || state_ == State::Reading) {
    error_code ec;
    socket_.cancel(ec);
  }
}

void Connection::Interrupt() {
  if (current_) current_->Interrupt(ErrServerStopped);
}

void Connection::ForceClose() {
  if (current_) current_->FailStream(ErrServerStopped);
  Close();
}

std::shared_ptr<DetachedStream> Connection::Detach(DetachedEnd on_end) {
  if (state_ == State::Closed || client_gone_) return nullptr;
  Enter(State::Detached);
  on_end_ = std::move(on_end);
  return std::shared_ptr<DetachedStream>(shared_from_this(), static_cast<DetachedStream*>(this));
}

void Connection::Send(std::shared_ptr<const std::string> piece) {
  if (!piece || piece->empty()) return;
  asio::post(socket_.get_executor(), [self = shared_from_this(), piece = std::move(piece)] {
    if (self->state_ == State::Closed || self->ending_ != Ending::No) return;
    if (self->writing_) {
      if (self->queued_.size() < kMaxQueued) self->queued_.push_back(std::move(piece));
      return;
    }
    self->WriteDetached(std::move(piece));
  });
}

void Connection::End() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->EndDetached(); });
}

asio::awaitable<Error> Connection::SendStreamHead(const RequestContext& c) {
  head_.clear();
  AppendHead(c, std::nullopt);
  // The handler's own "Connection: close" is remembered here: the context lets go of its
  // response headers once they are sent.
  answer_.close_stream =
      answer_.close_stream || HasToken(c.ResponseHeaders().Get("Connection"), "close");
  auto err = co_await WriteBuffers(Buffers<1>{asio::buffer(head_)});
  // A stream may stay open for hours: it keeps no head buffer meanwhile.
  std::string().swap(head_);
  co_return err;
}

asio::awaitable<Error> Connection::SendStreamData(std::string_view a, std::string_view b) {
  if (answer_.head) co_return Error();
  if (!answer_.chunked) {
    co_return co_await WriteBuffers(Buffers<2>{asio::buffer(a), asio::buffer(b)});
  }
  chunk_head_.clear();
  AppendInt(chunk_head_, a.size() + b.size(), 16);
  chunk_head_.append("\r\n");
  co_return co_await WriteBuffers(Buffers<4>{asio::buffer(chunk_head_), asio::buffer(a),
                                             asio::buffer(b), asio::buffer("\r\n", 2)});
}

asio::awaitable<void> Connection::Loop() {
  draining_ = server_->stopping.load();
  for (;;) {
    if (buffer_.size() == 0) {
      Enter(State::Idle);
      // A new connection's header time counts from the accept; a kept-alive one waits for its
      // next request at most the idle timeout.
      if (first_request_) {
        SetDeadline(accepted_ + server_->options.ReadHeaderTimeout, Deadline::Header);
      } else if (server_->options.IdleTimeout.count() > 0) {
        SetDeadline(Clock::now() + server_->options.IdleTimeout, Deadline::Idle);
      }
      if (co_await ReadMore() != Read::Data) co_return;
    }
    Enter(State::Reading);
    auto read = co_await ReadRequest();
    if (!read) co_return;
    Enter(State::Serving);

    Request& req = read->request;
    if (!ParseTarget(req.target, req.path, req.raw_query)) {
      pending_.reset();
      co_await RejectRequest(400, "Bad Request", req);
      co_return;
    }
    req.remote_addr = remote_addr_;
    req.client_ip =
        trusted_peer_ ? server_->options.TrustedProxies.ClientIP(peer_, req.headers) : client_ip_;
    if (!co_await HandleRequest(std::move(req), read->keep_alive)) co_return;

    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
  }
}

asio::awaitable<std::optional<Connection::ReadResult>> Connection::ReadRequest() {
  const auto start = first_request_ ? accepted_ : Clock::now();
  first_request_ = false;
  SetDeadline(start + server_->options.ReadHeaderTimeout, Deadline::Header);

  body_charge_ = BodyCharge(&server_->body_budget);
  auto parser = std::make_unique<RequestParser>(&body_charge_);
  parser->header_limit(server_->options.MaxHeaderBytes);
  parser->body_limit(server_->options.MaxBodyBytes);
  if (!co_await Parse(*parser, Until::Header)) co_return std::nullopt;

  if (!parser->is_done()) {
    if (server_->options.ReadTimeout.count() > 0) {
      SetDeadline(start + server_->options.ReadTimeout, Deadline::Request);
    } else {
      deadline_kind_ = Deadline::None;
    }
    // What came with the header is taken now; the rest is read when a handler wants it.
    if (!co_await Parse(*parser, Until::Arrived)) co_return std::nullopt;
  }
  ReadResult result{std::move(parser->req), parser->keep_alive()};
  if (parser->is_done()) {
    deadline_kind_ = Deadline::None;
  } else {
    // The parser goes on filling the body it has begun (and names the request in a refusal's
    // log line); the request's deadline stays.
    parser->req.body = std::move(result.request.body);
    result.request.body.clear();
    parser->req.method = result.request.method;
    parser->req.target = result.request.target;
    result.body_pending = true;
    pending_ = std::move(parser);
  }
  co_return result;
}

asio::awaitable<bool> Connection::ReadBody(RequestContext& c) {
  if (!pending_) co_return true;
  Enter(State::Reading);
  bool ok = true;
  // A client that waits for the go-ahead gets it only now that its body is wanted.
  if (pending_->expect_continue && version_ >= 11 && !draining_) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ok = !co_await WriteBuffers(Buffers<1>{asio::buffer(kContinue)});
  }
  rejected_status_ = 0;
  ok = ok && co_await Parse(*pending_, Until::Whole);
  Enter(State::Serving);
  if (!ok) {
    pending_.reset();
    // The refusal is answered (or the client is gone): nothing more goes out on this request.
    if (rejected_status_ != 0) c.SetStatus(rejected_status_);
    Close();
    co_return false;
  }
  c.Request().body = std::move(pending_->req.body);
  pending_.reset();
  deadline_kind_ = Deadline::None;
  ScheduleWatch();
  co_return true;
}

asio::awaitable<bool> Connection::Parse(RequestParser& parser, Until until) {
  const bool whole = until == Until::Whole;
  parser.eager(until != Until::Header);
  for (;;) {
    if (buffer_.size() > 0) {
      error_code ec;
      auto used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != bhttp::error::need_more) {
        if (ec == bhttp::error::header_limit) {
          co_await RejectRequest(431, "Request Header Fields Too Large", parser.req);
        } else if (ec == bhttp::error::body_limit && parser.over_budget) {
          // The bodies in flight hold all the memory they may: the client may try again.
          co_await RejectRequest(503, "Service Unavailable", parser.req);
        } else if (ec == bhttp::error::body_limit) {
          co_await RejectRequest(413, "Request Entity Too Large", parser.req);
        } else {
          co_await RejectRequest(400, "Bad Request", parser.req);
        }
        co_return false;
      }
      if (until == Until::Header ? parser.is_header_done() : parser.is_done()) co_return true;
      if (used > 0 && buffer_.size() > 0) continue;
    }
    if (until == Until::Arrived) co_return true;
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

asio::awaitable<Connection::Read> Connection::ReadMore() {
  if (state_ == State::Closed) co_return Read::Ended;
  // The request's deadline may have passed while a handler decided on its header.
  if (expired_ == Expired::Request) co_return Read::TimedOut;
  if (!draining_) {
    error_code ec;
    auto n = co_await socket_.async_read_some(buffer_.prepare(ReadSize()),
                                              asio::redirect_error(kAwait, ec));
    if (!ec) {
      buffer_.commit(n);
      co_return Read::Data;
    }
    if (expired_ == Expired::Request) co_return Read::TimedOut;
    if (state_ == State::Closed || ec != asio::error::operation_aborted || !draining_) {
      co_return Read::Ended;
    }
  }
  if (ReadArrived()) co_return Read::Data;
  if (first_request_ && buffer_.size() == 0) co_return co_await ReadFirstBytes();
  co_return Read::Stopped;
}

asio::awaitable<Connection::Read> Connection::ReadFirstBytes() {
  // Closing such a connection at once would meet its request with a reset: the client had been
  // taken from the listen queue and could not know that the server was stopping.
  SetDeadline(
      std::min(accepted_ + server_->options.ReadHeaderTimeout, Clock::now() + kFirstRequestGrace),
      Deadline::Header);
  while (state_ != State::Closed) {
    error_code ec;
    auto n = co_await socket_.async_read_some(buffer_.prepare(ReadSize()),
                                              asio::redirect_error(kAwait, ec));
    if (!ec) {
      buffer_.commit(n);
      co_return Read::Data;
    }
    // The stop cancels the reads of idle connections; this one goes on waiting until its
    // deadline closes it.
    if (ec != asio::error::operation_aborted) break;
  }
  co_return Read::Ended;
}

std::size_t Connection::ReadSize() const {
  if (buffer_.size() == 0) return kFirstRead;
  return std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 512, 64 * 1024);
}

bool Connection::ReadArrived() {
  if (state_ == State::Closed) return false;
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

asio::awaitable<bool> Connection::HandleRequest(Request&& req, bool keep_alive) {
  version_ = req.version;
  answer_ = {.head = req.method == "HEAD",
             .close_after = !keep_alive || draining_ || server_->stopping.load()};
  auto [ctx, cancel] = common::Context::Background().WithCancel();
  RequestContext c(std::move(req), ctx, this);
  c.SetCancel(cancel);
  c.SetBodyPending(pending_ != nullptr);
  current_ = &c;
  ++generation_;
  watch_ = Watch::Off;
  ScheduleWatch();

  bool failed = false;
  try {
    co_await server_->handler.ServeHTTP(c);
  } catch (const std::exception& e) {
    failed = true;
    LogPanic(c, e.what());
  } catch (...) {
    failed = true;
    LogPanic(c, "unknown exception");
  }
  // The body is of no use past the handler chain: its memory goes back to the budget now (a
  // detached stream may live for hours). A body nobody asked for was never read in full, and the
  // rest of it is still on its way: the connection cannot carry another request.
  const bool unread = pending_ != nullptr;
  pending_.reset();
  std::string().swap(c.Request().body);
  body_charge_.Release();
  if (state_ == State::Detached) {
    current_ = nullptr;
    cancel();
    if (failed) {
      // The handler threw after detaching: nothing may own the stream, so it ends here.
      Close();
    } else if (watch_ == Watch::Off && buffer_.size() == 0) {
      // The stream lives on without this frame; the watch for the client leaving goes on.
      buffer_.shrink_to_fit();
      StartWatch();
    }
    co_return false;
  }
  co_await StopWatch();
  if (state_ == State::Closed) {
    current_ = nullptr;
    cancel();
    co_return false;
  }

  keep_alive = keep_alive && !unread && !client_gone_ && !draining_ && !server_->stopping.load() &&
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
    ok = !co_await c.Flush() && answer_.chunked;
    if (ok && !answer_.head) {
      static constexpr std::string_view kLastChunk = "0\r\n\r\n";
      ok = !co_await WriteBuffers(Buffers<1>{asio::buffer(kLastChunk)});
    }
    ok = ok && keep_alive && !answer_.close_stream;
  } else {
    ok = co_await WriteBuffered(c, keep_alive) && keep_alive;
  }
  current_ = nullptr;
  cancel();
  if (unread && state_ != State::Closed) {
    // Closed while the body still arrives, the answer could be lost to a reset: the close
    // waits a little for the client to stop sending.
    co_await LingerAndClose();
  }
  co_return ok;
}

asio::awaitable<bool> Connection::WriteBuffered(const RequestContext& c, bool keep_alive) {
  head_.clear();
  std::string_view body = c.Body();
  bool body_allowed = BodyAllowed(c.Status());
  answer_.close_after = !keep_alive;
  AppendHead(c, body_allowed ? std::optional<std::size_t>(body.size()) : std::nullopt);
  if (answer_.head || !body_allowed) body = {};
  co_return !co_await WriteBuffers(Buffers<2>{asio::buffer(head_), asio::buffer(body)});
}

void Connection::AppendHead(const RequestContext& c, std::optional<std::size_t> content_length) {
  int status = c.Status();
  if (status < 100 || status > 999) status = 500;
  bool streamed = c.Streaming();
  bool body_allowed = BodyAllowed(status);
  if (streamed) {
    answer_.chunked = version_ >= 11 && body_allowed;
    answer_.close_stream = !answer_.chunked;
    answer_.close_after = answer_.close_after || answer_.close_stream;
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
    if (!IsToken(name) || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Connection")) {
      if (answer_.close_after) continue;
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
  } else if (streamed && answer_.chunked) {
    head_.append("Transfer-Encoding: chunked\r\n");
  }
  if (answer_.close_after) {
    head_.append("Connection: close\r\n");
  } else if (version_ < 11 && !has_connection) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
}

template <std::size_t N>
asio::awaitable<Error> Connection::WriteBuffers(Buffers<N> buffers) {
  if (expired_ == Expired::Write) co_return ErrWriteTimeout;
  if (state_ == State::Closed) co_return ErrServerStopped;
  const auto saved_at = deadline_;
  const auto saved_kind = deadline_kind_;
  if (server_->options.WriteTimeout.count() > 0) {
    SetDeadline(Clock::now() + server_->options.WriteTimeout, Deadline::Write);
  }
  error_code ec;
  co_await asio::async_write(socket_, buffers, asio::redirect_error(kAwait, ec));
  if (deadline_kind_ == Deadline::Write) {
    deadline_ = saved_at;
    deadline_kind_ = saved_kind;
  }
  if (ec) {
    if (expired_ == Expired::Write) co_return ErrWriteTimeout;
    if (state_ == State::Closed) co_return ErrServerStopped;
    co_return Errorf("failed to write response: {}", ec.message());
  }
  co_return Error();
}

asio::awaitable<void> Connection::RejectRequest(int status, std::string_view reason,
                                                const Request& req) {
  rejected_status_ = status;
  // Any client can cause these at will; query values may carry tokens.
  server_->rejections.Info(
      "Request rejected",
      {logger::Int("status", status), logger::BoundedString("method", req.method),
       logger::BoundedString("target", RedactURL(req.target)),
       logger::String("remote_addr", remote_addr_)});
  head_.clear();
  head_.append("HTTP/1.1 ");
  AppendInt(head_, static_cast<std::uint64_t>(status));
  head_.push_back(' ');
  head_.append(reason);
  head_.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  AppendInt(head_, static_cast<std::uint64_t>(status));
  head_.push_back(' ');
  head_.append(reason);
  if (expired_ == Expired::Request) expired_ = Expired::None;
  if (co_await WriteBuffers(Buffers<1>{asio::buffer(head_)})) co_return;
  co_await LingerAndClose();
}

asio::awaitable<void> Connection::LingerAndClose() {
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

void Connection::SetDeadline(Clock::time_point at, Deadline kind) {
  deadline_ = at;
  deadline_kind_ = kind;
  if (!timer_armed_ || at < timer_expiry_) ArmTimer(at);
}

void Connection::ArmTimer(Clock::time_point at) {
  timer_armed_ = true;
  timer_expiry_ = at;
  ++timer_generation_;
  timer_.expires_at(at);  // a wait still pending completes as aborted, and is ignored
  timer_.async_wait(
      [self = shared_from_this(), gen = timer_generation_](error_code) { self->OnTimer(gen); });
}

void Connection::OnTimer(std::uint64_t generation) {
  if (generation != timer_generation_) return;
  timer_armed_ = false;
  if (state_ == State::Closed || deadline_kind_ == Deadline::None) return;
  if (Clock::now() < deadline_) {
    ArmTimer(deadline_);
    return;
  }
  Expire();
}

void Connection::Expire() {
  auto kind = std::exchange(deadline_kind_, Deadline::None);
  error_code ec;
  switch (kind) {
    case Deadline::Header:
    case Deadline::Idle:
      Close();
      break;
    case Deadline::Request:
      // The reading loop answers 408.
      expired_ = Expired::Request;
      socket_.cancel(ec);
      break;
    case Deadline::Write:
      expired_ = Expired::Write;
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

void Connection::ScheduleWatch() {
  asio::post(socket_.get_executor(), [self = shared_from_this(), gen = generation_] {
    // Not while a body is still to be read: its bytes are the request's, not a sign of the
    // client leaving.
    if (self->current_ && self->generation_ == gen && self->watch_ == Watch::Off &&
        self->state_ != State::Closed && !self->pending_ && self->buffer_.size() == 0) {
      self->buffer_.shrink_to_fit();
      self->StartWatch();
    }
  });
}

// The watch is a peek of one byte rather than a wait for readability: asio re-registers the
// descriptor with epoll for every wait, while a read joins the registration the socket already
// has (at worst it is first tried at once and comes back empty).
void Connection::StartWatch() {
  watch_ = Watch::On;
  socket_.async_receive(
      asio::buffer(&peeked_, 1), tcp::socket::message_peek,
      [self = shared_from_this()](error_code ec, std::size_t n) { self->OnWatch(ec, n); });
}

void Connection::OnWatch(error_code ec, std::size_t n) {
  if (watch_ != Watch::Stopping) {
    if (!ec && n > 0 && state_ == State::Detached) {
      // Nothing more is read on a detached stream: what the client sends is dropped.
      std::array<char, 512> scratch;
      while (::recv(socket_.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) {
      }
      StartWatch();
      return;
    }
    // Without an error the next request is arriving; it stays in the socket for the next read.
    if (ec && ec != asio::error::operation_aborted) ClientGone();
  }
  watch_ = Watch::Off;
}

void Connection::ClientGone() {
  client_gone_ = true;
  if (current_) current_->FailStream(ErrClientGone);
  if (state_ == State::Detached) Close();
}

void Connection::WriteDetached(std::shared_ptr<const std::string> piece) {
  writing_ = true;
  chunk_head_.clear();
  Buffers<3> buffers{asio::buffer(*piece)};
  if (answer_.chunked) {
    AppendInt(chunk_head_, piece->size(), 16);
    chunk_head_.append("\r\n");
    buffers = {asio::buffer(chunk_head_), asio::buffer(*piece), asio::buffer("\r\n", 2)};
  }
  StartDetachedWrite(buffers, std::move(piece));
}

void Connection::StartDetachedWrite(Buffers<3> buffers, std::shared_ptr<const std::string> hold) {
  if (server_->options.WriteTimeout.count() > 0) {
    SetDeadline(Clock::now() + server_->options.WriteTimeout, Deadline::Write);
  }
  asio::async_write(socket_, buffers,
                    [self = shared_from_this(), hold = std::move(hold)](
                        error_code ec, std::size_t) { self->OnDetachedWrite(ec); });
}

void Connection::OnDetachedWrite(error_code ec) {
  writing_ = false;
  if (deadline_kind_ == Deadline::Write) deadline_kind_ = Deadline::None;
  if (state_ == State::Closed) return;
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
  if (ending_ != Ending::No) FinishDetached();
}

void Connection::EndDetached() {
  if (state_ == State::Closed || ending_ != Ending::No) return;
  ending_ = Ending::Requested;
  if (!writing_ && queued_.empty()) FinishDetached();
}

void Connection::FinishDetached() {
  if (!answer_.chunked || ending_ == Ending::LastChunk) {
    Close();
    return;
  }
  ending_ = Ending::LastChunk;
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  writing_ = true;
  StartDetachedWrite(Buffers<3>{asio::buffer(kLastChunk)}, nullptr);
}

asio::awaitable<void> Connection::StopWatch() {
  if (watch_ == Watch::On) {
    watch_ = Watch::Stopping;
    error_code ec;
    socket_.cancel(ec);
    // The watch's handler, cancelled or already completed, is queued on this thread.
    while (watch_ != Watch::Off) co_await asio::post(socket_.get_executor(), kAwait);
  }
  watch_ = Watch::Over;
}

void Connection::Enter(State next) {
  if (state_ == State::Closed || (state_ == State::Detached && next != State::Closed)) return;
  state_ = next;
}

void Connection::Close() {
  if (state_ == State::Closed) return;
  const bool detached = state_ == State::Detached;
  state_ = State::Closed;
  deadline_kind_ = Deadline::None;
  error_code ec;
  timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (detached) {
    // A detached stream leaves the server's set here; its owner hears of the end.
    auto self = shared_from_this();
    queued_.clear();
    {
      std::lock_guard lock(server_->mu);
      server_->connections.erase(this);
    }
    if (auto on_end = std::exchange(on_end_, nullptr)) on_end(std::move(end_error_));
  }
}

void Connection::LogPanic(const RequestContext& c, std::string_view what) {
  server_->logger.Error(
      "Unhandled exception in HTTP handler",
      {logger::String("error", what), logger::BoundedString("method", c.Method()),
       logger::BoundedString("path", c.Path()), logger::String("remote_addr", remote_addr_)});
}

}  // namespace quorvex::common::http::detail
