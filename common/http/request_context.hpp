// What a filter or a handler works with for one request: the request, the path parameters, the
// position in the handler chain, the answer being built and the request's `common::Context`.
//
// Answers are buffered: `String`, `JSON` and `Data` set the status and append to the body, which
// the server sends with a Content-Length once the chain has returned. A streamed answer
// (`StartStream`, `Write`) sends the status line and headers at once with chunked transfer
// encoding, and every `Write` reaches the socket before it returns.
//
// Like the status, the response headers of a buffered answer may still change until the chain
// returns; those of a streamed answer are sent when the stream starts and later changes are not.
//
// A `RequestContext` belongs to the task that serves its request: it is not thread-safe, and
// `Write` must be called from that task (the connection's executor).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/headers.hpp"
#include "common/http/request.hpp"

namespace quorvex::common::http {

namespace asio = boost::asio;

class RequestContext;

// A request filter or a handler. Filters call `co_await c.Next()` to run the rest of the chain.
using HandlerFunc = std::function<asio::awaitable<void>(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;

// Serves requests; the router is one.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> ServeHTTP(RequestContext& c) = 0;
};

// A streamed answer taken out of its request (`RequestContext::Detach`): the handler chain has
// returned and freed everything it held, the connection stays open, and the owner writes to it
// until it ends the stream, the client leaves, a write fails or the server stops. An idle stream
// then costs its connection and nothing else. Every operation may be called from any thread.
class DetachedStream {
 public:
  virtual ~DetachedStream() = default;
  // Queues one piece of the stream. A piece that finds `kMaxQueued` pieces waiting behind a
  // write the client does not take is dropped: the write deadline ends such a stream.
  virtual void Send(std::shared_ptr<const std::string> piece) = 0;
  // Ends the stream in order, after what is queued, and closes the connection.
  virtual void End() = 0;
  static constexpr std::size_t kMaxQueued = 16;
};

// Called once when a detached stream is over, on the connection's thread: with no error when it
// was ended by `End`, by the client leaving or by the server's stop; else with the write error.
using DetachedEnd = std::function<void(Error)>;

// The connection side of a request being served, implemented by the server: the rest of its
// body and a streamed answer.
class StreamTransport {
 public:
  virtual ~StreamTransport() = default;
  // Reads the rest of a body that had not arrived when the request was handed over; false when
  // it could not be read (too large, too late, malformed, the client gone or the server
  // stopping): the refusal is then answered, its status set on `c`, and the connection closes.
  virtual asio::awaitable<bool> ReadBody(RequestContext& c) = 0;
  // Sends the status line and the response headers of a streamed answer.
  virtual asio::awaitable<Error> SendStreamHead(const RequestContext& c) = 0;
  // Sends `a` followed by `b` as one piece of the stream, flushed to the socket.
  virtual asio::awaitable<Error> SendStreamData(std::string_view a, std::string_view b) = 0;
  // Takes the stream out of the request; null when the connection is already gone.
  virtual std::shared_ptr<DetachedStream> Detach(DetachedEnd onEnd) = 0;
};

struct Param {
  std::string key;
  std::string value;
};
using Params = std::vector<Param>;

inline constexpr std::string_view MIMEPlainUTF8 = "text/plain; charset=utf-8";
inline constexpr std::string_view MIMEJSONUTF8 = "application/json; charset=utf-8";

class RequestContext {
 public:
  // `transport` may be null (no streaming, as in unit tests of filters).
  explicit RequestContext(http::Request request,
                          common::Context ctx = common::Context::Background(),
                          StreamTransport* transport = nullptr);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // ---- request ----
  const http::Request& Request() const { return request_; }
  http::Request& Request() { return request_; }
  std::string_view Method() const { return request_.method; }
  std::string_view Path() const { return request_.path; }
  std::string_view GetHeader(std::string_view name) const { return request_.headers.Get(name); }
  // The first decoded value of a query parameter; empty when absent.
  std::string Query(std::string_view key) const;
  // The value of the path parameter `name` (":name" or "*name"); empty when absent.
  std::string_view Param(std::string_view name) const;
  const Params& GetParams() const { return params_; }
  // The pattern of the matched route ("/v1/user/secrets/:serverId"); empty for a 404.
  std::string_view FullPath() const { return full_path_; }
  // The client's IP: the peer's, or what a trusted proxy in front reported in "X-Forwarded-For"
  // or "X-Real-IP" (the server decides, see `TrustedProxies`); headers from anyone else are
  // ignored.
  std::string ClientIP() const;

  // True while the body has not arrived in full. The server hands a request over once its header
  // is in; the body is read just before a matched route's last handler runs, so the filters
  // before it (authentication above all) decide on the header alone and the body of a refused
  // request is never read. Other handlers that want it call `ReadBody`.
  bool BodyPending() const { return body_pending_; }
  // Reads the rest of a pending body; false when it could not be read (the server has answered
  // the request and closes the connection). True at once when nothing is pending.
  asio::awaitable<bool> ReadBody();

  // ---- request-scoped context ----
  // Cancelled when the client goes away, when the handler chain returns, or when the server is
  // stopped past its deadline. Work that must outlive the request derives `WithoutCancel()`.
  const common::Context& Context() const { return ctx_; }
  void SetContext(common::Context ctx) { ctx_ = std::move(ctx); }

  // ---- chain ----
  // Runs the remaining handlers, then returns to the caller.
  asio::awaitable<void> Next();
  // No later handler runs; the current one goes on to its end.
  void Abort();
  bool IsAborted() const;

  // ---- answer ----
  // The status of the answer (200 until set). Ignored once the answer is written.
  void SetStatus(int status);
  int Status() const { return status_; }
  // True once an answer has been written (buffered or streamed), even with an empty body.
  bool Written() const { return written_; }
  // Body bytes written so far.
  std::size_t BytesWritten() const { return size_; }
  Headers& ResponseHeaders() { return response_headers_; }
  const Headers& ResponseHeaders() const { return response_headers_; }
  // Sets a response header (an empty value removes it).
  void Header(std::string_view name, std::string_view value);

  // Text answer, "text/plain; charset=utf-8" unless a Content-Type is already set.
  void String(int status, std::string_view text);
  // JSON answer (compact, one trailing line feed), "application/json; charset=utf-8" unless a
  // Content-Type is already set.
  void JSON(int status, const boost::json::value& body);
  void Data(int status, std::string_view content_type, std::string_view bytes);
  // The same for a std::string rvalue, taken over without a copy when nothing was written
  // before.
  template <class S>
  requires std::same_as<S, std::string>
  void Data(int status, std::string_view content_type, S&& bytes) {
    WriteBody(status, content_type, std::move(bytes));
  }
  // Writes the status with an empty body and aborts.
  void AbortWithStatus(int status);
  void AbortWithStatusJSON(int status, const boost::json::value& body);
  // The buffered body; while streaming, the bytes not sent yet.
  std::string_view Body() const { return body_; }

  // ---- streamed answer ----
  // Sends the status and headers at once; the body follows with chunked transfer encoding.
  // Idempotent. Returns the transport's error (the request's Context is then cancelled).
  asio::awaitable<Error> StartStream();
  // Sends `bytes` (after anything still buffered), starting the stream if needed; the bytes are
  // on the socket when it returns. After a failure every later call fails the same way.
  asio::awaitable<Error> Write(std::string_view bytes);
  // Sends whatever is buffered.
  asio::awaitable<Error> Flush() { return Write({}); }
  bool Streaming() const { return streaming_; }
  // Whether this request's connection can carry a streamed answer.
  bool CanStream() const { return transport_ != nullptr; }
  // Starts the stream if needed, sends what is buffered and takes the stream out of the request
  // (see `DetachedStream`); the handler then returns at once. Fails like `Write`.
  asio::awaitable<Result<std::shared_ptr<DetachedStream>>> Detach(DetachedEnd onEnd);

  // ---- errors recorded on the request ----
  void AddError(Error err) { errors_.push_back(std::move(err)); }
  const std::vector<Error>& Errors() const { return errors_; }

  // ---- used by the router and the server ----
  // `read_body` reads a pending body before the chain's last handler (a matched route's
  // endpoint); without it the body is left unread (an unmatched path).
  void SetRoute(std::string_view full_path, const HandlersChain* handlers, bool read_body = false);
  void SetBodyPending(bool pending) { body_pending_ = pending; }
  Params& MutableParams() { return params_; }
  // Called by the server when the connection fails or the client leaves: later writes fail
  // with `err` and the request's Context is cancelled.
  void FailStream(Error err);
  // Called by the server stopping past its deadline: the request's Context is cancelled, writes
  // still go out (the handler's last answer), and `Interrupted` says why.
  void Interrupt(Error why);
  const Error& Interrupted() const { return interrupted_; }
  // Cancels the request's Context (registered by the server).
  void SetCancel(CancelFunc cancel) { cancel_ = std::move(cancel); }
  void Cancel() const {
    if (cancel_) cancel_();
  }

 private:
  static constexpr std::int64_t kAbortIndex = INT32_MAX;

  void WriteBody(int status, std::string_view content_type, std::string_view bytes);
  void WriteBody(int status, std::string_view content_type, std::string&& bytes);

  http::Request request_;
  common::Context ctx_;
  CancelFunc cancel_;
  StreamTransport* transport_;

  Params params_;
  std::string_view full_path_;
  const HandlersChain* handlers_ = nullptr;
  std::int64_t index_ = -1;
  std::int64_t body_at_ = -1;  // the handler before which a pending body is read
  bool body_pending_ = false;

  int status_ = 200;
  bool written_ = false;
  bool streaming_ = false;
  Headers response_headers_;
  std::string body_;
  std::size_t size_ = 0;
  Error stream_error_;
  Error interrupted_;

  std::vector<Error> errors_;
};

}  // namespace quorvex::common::http
