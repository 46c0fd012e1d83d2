#include "proxy/handler/sse.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "common/runtime/io_pool.hpp"
#include "common/utils/strings.hpp"
#include "common/utils/time.hpp"

namespace quorvex::proxy::handler {

namespace logf = common::logger;
using common::Errorf;

common::Result<SSEWriter> NewSSEWriter(common::http::RequestContext& w, logf::Logger logger) {
  if (!w.CanStream()) return common::NewError("response writer does not support flushing");
  return SSEWriter(w, std::move(logger));
}

void SSEWriter::SetupHeaders(std::string_view sessionID) {
  w_->Header("Content-Type", "text/event-stream");
  w_->Header("Cache-Control", "no-cache");
  w_->Header("Connection", "keep-alive");
  w_->Header("X-Accel-Buffering", "no");
  if (!sessionID.empty()) w_->Header("Mcp-Session-Id", sessionID);
}

asio::awaitable<common::Error> SSEWriter::WriteEvent(std::string_view type, std::string_view data) {
  // One write per event: the whole frame goes out in one piece.
  std::string frame;
  frame.reserve(type.size() + data.size() + 16);
  if (!type.empty()) frame.append("event: ").append(type).append("\n");
  frame.append("data: ").append(data).append("\n\n");
  if (auto err = co_await w_->Write(frame)) {
    if (!type.empty()) {
      logger_.Error("Failed to write SSE event type",
                    {logf::String("event_type", type), logf::Err(err)});
      co_return Errorf("failed to write event type: {}", err);
    }
    logger_.Error("Failed to write SSE data", {logf::Err(err)});
    co_return Errorf("failed to write data: {}", err);
  }
  co_return common::Error();
}

asio::awaitable<common::Error> SSEWriter::WriteEvent(std::string_view type,
                                                     const common::protocol::Message& data) {
  std::string text = common::protocol::Encode(data);
  text.pop_back();  // the answer form's final line feed
  co_return co_await WriteEvent(type, std::string_view(text));
}

asio::awaitable<common::Error> SSEWriter::WriteComment(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 4);
  frame.append(": ").append(text).append("\n\n");
  if (auto err = co_await w_->Write(frame)) {
    logger_.Error("Failed to write SSE comment", {logf::Err(err)});
    co_return Errorf("failed to write comment: {}", err);
  }
  co_return common::Error();
}

asio::awaitable<common::Result<std::size_t>> SSEWriter::Write(std::string_view bytes) {
  if (auto err = co_await w_->Write(bytes)) co_return err;
  co_return bytes.size();
}

ClientStream::ClientStream(common::http::RequestContext& w, logf::Logger logger,
                           std::string sessionID)
    : w_(&w),
      logger_(std::move(logger)),
      sessionID_(std::move(sessionID)),
      accepts_(w.CanStream() &&
               w.GetHeader("Accept").find("text/event-stream") != std::string_view::npos) {}

asio::awaitable<common::Error> ClientStream::Send(std::string_view json) {
  if (!writer_) {
    auto made = NewSSEWriter(*w_, logger_);
    if (!made) co_return made.error();
    writer_.emplace(std::move(*made));
    writer_->SetupHeaders(sessionID_);
  }
  co_return co_await writer_->WriteEvent("message", json);
}

namespace {

// The heartbeat notification's JSON, built outside the stream's coroutine so that its frame,
// which lives as long as the stream, holds none of it.
std::string Heartbeat() {
  common::protocol::Request beat;
  beat.JSONRPC = "2.0";
  beat.Method = "notifications/heartbeat";
  beat.Params = boost::json::object{
      {"timestamp", common::FormatRFC3339Local(std::chrono::system_clock::now())}};
  std::string text = common::protocol::Encode(beat);
  text.pop_back();  // the answer form's final line feed
  return text;
}

// The heartbeats of one detached `GET /mcp` stream. Runs on the connection's thread: the timer
// and `Over` (called there by the connection) never race.
class Heartbeats : public std::enable_shared_from_this<Heartbeats> {
 public:
  Heartbeats(asio::any_io_executor ex, common::Nanos interval, logf::Logger logger)
      : timer_(std::move(ex)), interval_(interval), logger_(std::move(logger)) {}

  void Start(std::shared_ptr<common::http::DetachedStream> stream) {
    if (over_) return;
    stream_ = std::move(stream);
    Arm();
  }

  // Called once the stream is over (at once when it is over already).
  void OnOver(std::function<void()> over) {
    if (over_) {
      over();
      return;
    }
    onOver_ = std::move(over);
  }

  // The stream is over: the client left, the server stopped or a write failed.
  void Over(common::Error err) {
    over_ = true;
    if (auto over = std::move(onOver_)) over();
    timer_.cancel();
    if (err) logger_.Error("Failed to write heartbeat", {logf::Err(err)});
  }

 private:
  void Arm() {
    timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(interval_));
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->over_) return;
      self->stream_->Send(std::make_shared<const std::string>("data: " + Heartbeat() + "\n\n"));
      self->Arm();
    });
  }

  asio::steady_timer timer_;
  common::Nanos interval_;
  logf::Logger logger_;
  std::shared_ptr<common::http::DetachedStream> stream_;
  std::function<void()> onOver_;
  bool over_ = false;
};

}  // namespace

asio::awaitable<void> SSEWriter::HandleSSE(common::Nanos interval, Attach attach) {
  if (w_->GetHeader("Accept").find("text/event-stream") == std::string_view::npos) {
    w_->String(400, "accept header must include text/event-stream");
    co_return;
  }
  SetupHeaders(w_->GetHeader("Mcp-Session-Id"));
  if (auto err = co_await WriteComment("connected")) {
    logger_.Error("Failed to write connection message", {logf::Err(err)});
    co_return;
  }
  // The stream leaves the request, so that an idle one holds no handler state: its heartbeats
  // come from a timer on the connection's thread.
  auto beats = std::make_shared<Heartbeats>(co_await asio::this_coro::executor, interval, logger_);
  auto stream = co_await w_->Detach([weak = std::weak_ptr<Heartbeats>(beats)](common::Error err) {
    if (auto b = weak.lock()) b->Over(std::move(err));
  });
  if (!stream) co_return;
  if (attach) beats->OnOver(attach(*stream));
  beats->Start(std::move(*stream));
}

// ---- Upstream event streams ----

SSEEventReader::SSEEventReader(std::shared_ptr<common::http::StreamedResponse> body,
                               common::Nanos timeLimit)
    : body_(std::move(body)), timeLimit_(timeLimit) {}

asio::awaitable<common::Result<std::string>> SSEEventReader::Next() {
  std::vector<std::string> data;
  std::size_t lines = 0;
  auto joined = [&] {
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i) out += '\n';
      out += data[i];
    }
    return out;
  };
  // Returns true when the line completes the event.
  auto take = [&](std::string_view line) {
    auto trimmed = common::utils::TrimSpace(line);
    if (trimmed.starts_with("data:")) {
      data.emplace_back(common::utils::TrimSpace(trimmed.substr(5)));
      return false;
    }
    return trimmed.empty() && !data.empty();
  };

  // The time limit bounds the reads themselves: when it passes, the body is closed, which ends
  // a read that is waiting. A handler that fired just as the event completed may still run after
  // this call returned (cancel cannot stop it then): it finds the call over and touches nothing,
  // and it never holds the body, which may be gone by then.
  struct Limit {
    std::weak_ptr<common::http::StreamedResponse> body;
    bool expired = false;
    bool over = false;
  };
  auto state = std::make_shared<Limit>();
  state->body = body_;
  struct Over {
    std::shared_ptr<Limit> state;
    ~Over() { state->over = true; }
  } over{state};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex);
  limit.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeLimit_));
  limit.async_wait([state](const boost::system::error_code& ec) {
    if (ec || state->over) return;
    state->expired = true;
    if (auto body = state->body.lock()) body->Close();
  });
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeLimit_).count();

  for (;;) {
    auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string_view line(buf_.data() + pos_, nl - pos_);
      pos_ = nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > kMaxLineBytes) {
        co_return common::Errorf("failed to read SSE stream: line longer than {} bytes",
                                 kMaxLineBytes);
      }
      if (++lines > kMaxEventLines) {
        co_return common::Errorf("exceeded max lines({}) while reading SSE event", kMaxEventLines);
      }
      if (take(line)) {
        limit.cancel();
        if (pos_ == buf_.size()) {
          buf_.clear();
          pos_ = 0;
        }
        co_return joined();
      }
      continue;
    }
    if (buf_.size() - pos_ > kMaxLineBytes) {
      co_return common::Errorf("failed to read SSE stream: line longer than {} bytes",
                               kMaxLineBytes);
    }
    if (ended_) {
      // A last line without a line feed still counts.
      if (pos_ < buf_.size()) {
        std::string_view line(buf_.data() + pos_, buf_.size() - pos_);
        pos_ = buf_.size();
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (++lines > kMaxEventLines) {
          co_return common::Errorf("exceeded max lines({}) while reading SSE event",
                                   kMaxEventLines);
        }
        take(line);
      }
      limit.cancel();
      if (data.empty()) co_return common::NewError("no complete SSE event found");
      co_return joined();
    }
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const auto old = buf_.size();
    buf_.resize(old + 16 * 1024);
    auto n = co_await body_->Read(buf_.data() + old, 16 * 1024);
    buf_.resize(old + (n ? *n : 0));
    if (state->expired) co_return common::Errorf("timeout reading SSE event after {}s", seconds);
    if (!n) co_return common::Errorf("failed to read SSE stream: {}", n.error());
    if (*n == 0) ended_ = true;
  }
}

asio::awaitable<common::Result<std::string>> readFirstSSEEvent(
    std::shared_ptr<common::http::StreamedResponse> body) {
  SSEEventReader reader(std::move(body));
  co_return co_await reader.Next();
}

}  // namespace quorvex::proxy::handler
