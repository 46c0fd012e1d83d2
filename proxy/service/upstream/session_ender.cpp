/*
 * Sends the DELETE requests that close upstream sessions, in the background and at a bounded rate.
 * A request built by `EndRequest` enters the queue through `End`, which starts a `Run` coroutine
 * only while fewer than `MaxInFlight` are running; each `Run` takes requests one after another
 * through `Send` until the queue is empty. The queue, the count of running senders and the closed
 * flag share one mutex, which is released before anything is awaited. For shutdown, `Close` comes
 * first and `Drain` then waits for the senders to leave.
 */
#include "proxy/service/upstream/session_ender.hpp"

#include "common/http/url.hpp"
#include "common/runtime/io_pool.hpp"
#include "proxy/service/upstream/mcp_client.hpp"

namespace quorvex::proxy::service::upstream {

namespace logf = common::logger;

namespace {

// Runs once for each outcome label, so the registration has to bear being repeated with the same
// name and labels.
common::telemetry::CounterVec& EndsFamily(common::telemetry::Registry& registry) {
  return registry.NewCounterVec(
      {"quorvex", "proxy", "upstream_session_ends_total",
       "Upstream MCP sessions the proxy ended, by outcome: ended (or already gone), refused by "
       "the upstream, failed (no answer), dropped (queue full)"},
      {"outcome"});
}

// How often `Drain` looks whether the work is done.
constexpr auto kDrainPoll = std::chrono::milliseconds(10);

}  // namespace

SessionEndCounters::SessionEndCounters(common::telemetry::Registry& registry)
    : Ended(EndsFamily(registry).WithLabelValues({"ended"})),
      Refused(EndsFamily(registry).WithLabelValues({"refused"})),
      Failed(EndsFamily(registry).WithLabelValues({"failed"})),
      Dropped(EndsFamily(registry).WithLabelValues({"dropped"})) {}

common::http::ClientRequest EndRequest(const std::string& url, const std::string& sessionID,
                                       const common::http::Headers& headers) {
  common::http::ClientRequest end;
  end.Method = "DELETE";
  end.URL = url;
  for (const auto& [name, value] : headers) {
    // The DELETE carries no body, so a content type copied from the session's own requests would
    // describe nothing.
    if (common::http::EqualsIgnoreCase(name, "Content-Type")) continue;
    end.Header.Set(name, value);
  }
  // Set after the copied headers, so that these values win over any of the same name among them.
  end.Header.Set("Mcp-Session-Id", sessionID);
  end.Header.Set("mcp-protocol-version", kMCPProtocolVersion);
  return end;
}

SessionEnder::SessionEnder(std::shared_ptr<common::http::Client> http,
                           common::logger::Logger logger, SessionEndCounters counters,
                           SessionEnderOptions options)
    : http_(std::move(http)), logger_(std::move(logger)), counters_(counters), options_(options) {
  std::tie(ctx_, cancel_) = common::Context::Background().WithCancel();
}

void SessionEnder::End(const asio::any_io_executor& ex, common::http::ClientRequest end) {
  {
    std::lock_guard lock(mu_);
    // `MaxQueued` bounds only waiting requests: with the defaults, 4096 can wait while 4 more are
    // being sent.
    if (closed_ || queue_.size() >= options_.MaxQueued) {
      counters_.Dropped.Inc();
      return;
    }
    queue_.push_back(std::move(end));
    // The senders already running will reach this request, since a sender leaves only after
    // finding the queue empty under this same lock.
    if (inFlight_ >= options_.MaxInFlight) return;
    ++inFlight_;
  }
  // The coroutine holds a shared pointer to this object, which must therefore be owned by one; it
  // stays alive until its last sender returns.
  common::runtime::Spawn(ex, Run(shared_from_this()));
}

void SessionEnder::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    counters_.Dropped.Add(static_cast<double>(queue_.size()));
    queue_.clear();
  }
  cancel_();
}

asio::awaitable<void> SessionEnder::Run(std::shared_ptr<SessionEnder> self) {
  for (;;) {
    common::http::ClientRequest next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        // Counted down under the lock that saw the queue empty. Were the lock released in between,
        // `End` could queue a request, count this sender as running and start none, leaving the
        // request stranded.
        --inFlight_;
        co_return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    co_await Send(std::move(next));
  }
}

asio::awaitable<void> SessionEnder::Send(common::http::ClientRequest end) {
  // Taken before `end` is moved away below, and redacted because the URL goes to the log.
  const std::string url = common::http::RedactURL(end.URL);
  auto answer = co_await http_->Stream(ctx_, std::move(end));
  if (!answer) {
    counters_.Failed.Inc();
    logger_.Debug("Failed to end upstream MCP session",
                  {logf::String("endpoint", url), logf::Err(answer.error())});
    co_return;
  }
  const int status = (*answer)->StatusCode();
  // Read to its end, the connection goes back to the pool.
  (void)co_await ReadBody(**answer, 64 * 1024);
  if ((status >= 200 && status < 300) || status == 404) {
    counters_.Ended.Inc();
    co_return;
  }
  counters_.Refused.Inc();
  // A 405 still counts as refused but is not logged, being a normal answer from servers that let
  // no client end sessions.
  if (status != 405) {
    logger_.Debug("Upstream refused to end MCP session",
                  {logf::String("endpoint", url), logf::Int("status", status)});
  }
}

asio::awaitable<void> SessionEnder::Drain(const common::Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Both conditions matter: a request being sent has left the queue and shows only in
      // `inFlight_`.
      if (queue_.empty() && inFlight_ == 0) co_return;
    }
    if (co_await common::runtime::SleepFor(ctx, kDrainPoll)) co_return;
  }
}

}  // namespace quorvex::proxy::service::upstream
