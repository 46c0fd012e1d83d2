// Server-sent events towards the client: the framing of events, comments and raw chunks on a
// streamed answer, and the `GET /mcp` stream that carries only heartbeats.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.hpp"
#include "common/http/client.hpp"
#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"
#include "common/protocol/jsonrpc.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::proxy::handler {

namespace asio = boost::asio;

// The heartbeat period of the `GET /mcp` stream.
inline constexpr auto kHeartbeatInterval = std::chrono::seconds(5);

// Frames events on one streamed answer; used by the request task that made it only. Every event,
// comment and chunk reaches the socket before the call returns (the server sends each write at
// once), so nothing waits in a buffer.
class SSEWriter {
 public:
  // The event stream's headers, each replacing an earlier value; `Mcp-Session-Id` only when
  // `sessionID` is not empty.
  void SetupHeaders(std::string_view sessionID);
  // "event: <type>\n" (when a type is given), "data: <data>\n\n". Text goes as it is.
  asio::awaitable<common::Error> WriteEvent(std::string_view type, std::string_view data);
  // The same with the JSON text of a message as data (one line: the writer emits no raw line
  // feeds).
  asio::awaitable<common::Error> WriteEvent(std::string_view type,
                                            const common::protocol::Message& data);
  // ": <text>\n\n".
  asio::awaitable<common::Error> WriteComment(std::string_view text);
  // The bytes unchanged; the count written, or the failure (not logged).
  asio::awaitable<common::Result<std::size_t>> Write(std::string_view bytes);

  // What more a stream carries: given the detached stream, starts what writes to it and returns
  // what ends that once the stream is over.
  using Attach =
      std::function<std::function<void()>(std::shared_ptr<common::http::DetachedStream>)>;

  // Serves a `GET /mcp`: checks `Accept`, starts the stream with the comment "connected" and
  // writes a heartbeat notification every `interval` until the client leaves, a write fails or
  // the server stops (which ends the stream in order). The stream is detached from the request
  // (`RequestContext::Detach`), so the call returns at once and an idle stream holds only its
  // connection and a timer (and what `attach` adds).
  asio::awaitable<void> HandleSSE(common::Nanos interval = kHeartbeatInterval, Attach attach = {});

 private:
  friend common::Result<SSEWriter> NewSSEWriter(common::http::RequestContext& w,
                                                common::logger::Logger logger);
  SSEWriter(common::http::RequestContext& w, common::logger::Logger logger)
      : w_(&w), logger_(std::move(logger)) {}

  common::http::RequestContext* w_;
  common::logger::Logger logger_;
};

// A writer for `w`, or "response writer does not support flushing" when its connection cannot
// stream.
common::Result<SSEWriter> NewSSEWriter(common::http::RequestContext& w,
                                       common::logger::Logger logger);

// The answer of one client POST: one JSON body, or, once a message must reach the client before
// the answer (a progress notification, a question of the upstream), an event stream of messages
// ("message" events) that the answer ends. Used by the request task that made it only.
class ClientStream {
 public:
  ClientStream(common::http::RequestContext& w, common::logger::Logger logger,
               std::string sessionID);

  // Whether the client takes an event stream: its `Accept` names text/event-stream, and its
  // connection can stream.
  bool AcceptsEvents() const { return accepts_; }
  // Whether the answer became an event stream.
  bool Streaming() const { return writer_.has_value(); }
  // Sends the JSON-RPC message `json` (one line) as an event, starting the stream first.
  asio::awaitable<common::Error> Send(std::string_view json);

 private:
  common::http::RequestContext* w_;
  common::logger::Logger logger_;
  std::string sessionID_;
  bool accepts_ = false;
  std::optional<SSEWriter> writer_;
};

// The limits of reading one upstream event.
inline constexpr auto kEventTimeLimit = std::chrono::seconds(5);
inline constexpr std::size_t kMaxEventLines = 100;
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Reads the events of an upstream event stream one at a time, each within its own limits (time,
// line count, line length).
class SSEEventReader {
 public:
  explicit SSEEventReader(std::shared_ptr<common::http::StreamedResponse> body,
                          common::Nanos timeLimit = kEventTimeLimit);

  // The data lines of the next event joined with line feeds ("data:" and the surrounding blanks
  // removed). Errors: "timeout reading SSE event after 5s" (the body is closed then),
  // "exceeded max lines(100) while reading SSE event", "failed to read SSE stream: ..." (also for
  // a line over 64 KiB), "no complete SSE event found" (the stream ended without data).
  asio::awaitable<common::Result<std::string>> Next();
  // The limit of the calls to `Next` from now on.
  void SetTimeLimit(common::Nanos limit) { timeLimit_ = limit; }
  common::http::StreamedResponse& Body() { return *body_; }

 private:
  std::shared_ptr<common::http::StreamedResponse> body_;
  common::Nanos timeLimit_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

// The data of the first event of an upstream event stream (`SSEEventReader::Next`).
asio::awaitable<common::Result<std::string>> readFirstSSEEvent(
    std::shared_ptr<common::http::StreamedResponse> body);

}  // namespace quorvex::proxy::handler
