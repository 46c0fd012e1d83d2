/*
 * Runs one request through its handler chain and collects the answer, in a buffer or as a stream.
 * `SetRoute` supplies the chain, and `Next` walks it with one index shared by nested calls. Text,
 * JSON and data answers go through `WriteBody`, which appends to the buffer; the first write fixes
 * the status. `Write` starts the stream if needed and sends the buffer ahead of its own bytes. The
 * first stream failure is kept for later calls and cancels the request's context.
 */
#include "common/http/request_context.hpp"

#include <boost/json/value.hpp>

#include "common/http/grammar.hpp"
#include "common/json/json.hpp"

namespace quorvex::common::http {
namespace {

// The host part of "ip:port" or "[ip6]:port"; an address without a port as it is.
std::string_view PeerHost(std::string_view addr) {
  auto split = SplitHostPort(addr);
  return split ? split->host : addr;
}

}  // namespace

RequestContext::RequestContext(http::Request request, common::Context ctx,
                               StreamTransport* transport)
    : request_(std::move(request)), ctx_(std::move(ctx)), transport_(transport) {}

std::string RequestContext::Query(std::string_view key) const {
  auto v = QueryValue(request_.raw_query, key);
  return v ? std::move(*v) : std::string();
}

std::string_view RequestContext::Param(std::string_view name) const {
  for (const auto& p : params_) {
    if (p.key == name) return p.value;
  }
  return {};
}

std::string RequestContext::ClientIP() const {
  if (!request_.client_ip.empty()) return request_.client_ip;
  return std::string(PeerHost(request_.remote_addr));
}

asio::awaitable<void> RequestContext::Next() {
  // Nested calls share `index_`, so no handler runs twice. With three handlers, a first filter
  // calling `Next` runs 1 and 2 and leaves 3; the outer loop then steps to 4 and stops.
  ++index_;
  while (handlers_ && index_ < static_cast<std::int64_t>(handlers_->size())) {
    if (index_ == body_at_ && body_pending_ && !co_await ReadBody()) {
      index_ = kAbortIndex;
      co_return;
    }
    co_await (*handlers_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

asio::awaitable<bool> RequestContext::ReadBody() {
  if (!body_pending_) co_return true;
  // Cleared before the wait, so that the transport is asked for the body at most once.
  body_pending_ = false;
  if (!transport_) co_return true;
  co_return co_await transport_->ReadBody(*this);
}

void RequestContext::Abort() {
  index_ = kAbortIndex;
}

bool RequestContext::IsAborted() const {
  // At least, not equal: `Next` still increments the index after a handler aborts. The 64-bit
  // index has room for that.
  return index_ >= kAbortIndex;
}

void RequestContext::SetStatus(int status) {
  if (!written_) status_ = status;
}

void RequestContext::Header(std::string_view name, std::string_view value) {
  if (value.empty()) {
    response_headers_.Del(name);
  } else {
    response_headers_.Set(name, value);
  }
}

void RequestContext::WriteBody(int status, std::string_view content_type, std::string_view bytes) {
  SetStatus(status);
  if (!content_type.empty() && !response_headers_.Has("Content-Type")) {
    response_headers_.Set("Content-Type", content_type);
  }
  written_ = true;
  // Tests the status in force, not the argument: after an answer with 200, a later call with 500
  // leaves 200 and appends its bytes.
  if (!BodyAllowed(status_)) return;
  body_.append(bytes);
  size_ += bytes.size();
}

void RequestContext::WriteBody(int status, std::string_view content_type, std::string&& bytes) {
  if (!body_.empty() || !BodyAllowed(status)) {
    WriteBody(status, content_type, std::string_view(bytes));
    return;
  }
  // Taken before the move, which leaves the source's size unspecified. The call below sets status
  // and type with no bytes, and the buffer then takes over the string.
  const std::size_t n = bytes.size();
  WriteBody(status, content_type, std::string_view());
  body_ = std::move(bytes);
  size_ += n;
}

void RequestContext::String(int status, std::string_view text) {
  WriteBody(status, MIMEPlainUTF8, text);
}

void RequestContext::JSON(int status, const boost::json::value& body) {
  WriteBody(status, MIMEJSONUTF8, json::Encode(body));
}

void RequestContext::Data(int status, std::string_view content_type, std::string_view bytes) {
  WriteBody(status, content_type, bytes);
}

void RequestContext::AbortWithStatus(int status) {
  SetStatus(status);
  written_ = true;
  Abort();
}

void RequestContext::AbortWithStatusJSON(int status, const boost::json::value& body) {
  Abort();
  JSON(status, body);
}

asio::awaitable<Error> RequestContext::StartStream() {
  // Checked before `streaming_`, so a stream that started and then failed reports its error
  // instead of success.
  if (stream_error_) co_return stream_error_;
  if (streaming_) co_return Error();
  if (!transport_) {
    FailStream(NewError("streaming is not supported on this connection"));
    co_return stream_error_;
  }
  // Both flags are set before the wait: the status can no longer change, and another call does not
  // send the head again.
  streaming_ = true;
  written_ = true;
  auto err = co_await transport_->SendStreamHead(*this);
  // Sent: a stream that stays open for hours holds no copy of them.
  response_headers_ = Headers();
  if (err) {
    FailStream(err);
    co_return err;
  }
  co_return Error();
}

asio::awaitable<Error> RequestContext::Write(std::string_view bytes) {
  if (!streaming_) {
    if (auto err = co_await StartStream()) co_return err;
  }
  if (stream_error_) co_return stream_error_;
  // A zero-length chunk ends a chunked body, so an empty write stops here.
  if (bytes.empty() && body_.empty()) co_return Error();
  // The pending bytes move out first: a String() during the send lands in a fresh buffer.
  std::string pending = std::move(body_);
  body_.clear();
  if (auto err = co_await transport_->SendStreamData(pending, bytes)) {
    FailStream(err);
    co_return err;
  }
  // Only the new bytes are added; `WriteBody` counted the pending ones. `String` with 2 bytes,
  // then `Write` with 3, makes 5.
  size_ += bytes.size();
  co_return Error();
}

asio::awaitable<Result<std::shared_ptr<DetachedStream>>> RequestContext::Detach(DetachedEnd onEnd) {
  if (auto err = co_await Flush()) co_return err;
  // `transport_` is not null here: without one, the flush above has already failed in
  // `StartStream`.
  auto stream = transport_->Detach(std::move(onEnd));
  if (!stream) co_return NewError("the connection is closed");
  co_return stream;
}

void RequestContext::FailStream(Error err) {
  // The first error wins, as later ones are often its consequences.
  if (!stream_error_) stream_error_ = std::move(err);
  Cancel();
}

void RequestContext::Interrupt(Error why) {
  // `stream_error_` stays unset, which is what lets `Write` go on sending.
  if (!interrupted_) interrupted_ = std::move(why);
  Cancel();
}

void RequestContext::SetRoute(std::string_view full_path, const HandlersChain* handlers,
                              bool read_body) {
  // The pattern and the chain are referred to, not copied, so both must outlive their use here.
  full_path_ = full_path;
  handlers_ = handlers;
  index_ = -1;
  // With three handlers the body is read before index 2. The value -1 matches none, since `Next`
  // compares only from 0 up.
  body_at_ = read_body && handlers && !handlers->empty()
                 ? static_cast<std::int64_t>(handlers->size()) - 1
                 : -1;
}

}  // namespace quorvex::common::http
