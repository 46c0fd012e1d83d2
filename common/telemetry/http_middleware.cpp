// The request-counting step of the HTTP chain.
#include <charconv>

#include "common/telemetry/metrics.hpp"

namespace quorvex::common::telemetry {
namespace {

constexpr std::size_t kMaxPathLabel = 100;
constexpr std::string_view kLongPath = "/long-path";
// Labels of requests that matched no route and of methods outside HTTP's own: anyone can send
// any path or method, and a label per distinct value would grow every scrape without bound.
constexpr std::string_view kUnmatchedPath = "unmatched";
constexpr std::string_view kOtherMethod = "_OTHER";
// Kind of every error recorded on a request (the private kind).
constexpr std::string_view kRecordedErrorKind = "1";

// Takes the request back off the active gauge however the chain ends.
class ActiveRequest {
 public:
  explicit ActiveRequest(Gauge& g) : g_(g) { g_.Inc(); }
  ~ActiveRequest() { g_.Dec(); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  Gauge& g_;
};

std::string_view MethodLabel(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET",    "HEAD",    "POST",  "PUT",    "PATCH",
                                                "DELETE", "OPTIONS", "TRACE", "CONNECT"};
  for (auto known : kKnown) {
    if (method == known) return known;
  }
  return kOtherMethod;
}

std::string_view PathLabel(std::string_view route) {
  if (route.empty()) return kUnmatchedPath;
  return route.size() <= kMaxPathLabel ? route : kLongPath;
}

}  // namespace

http::HandlerFunc ServiceMetrics::HTTPMiddleware() const {
  return [self = shared_from_this()](http::RequestContext& c) { return self->countRequest(c); };
}

boost::asio::awaitable<void> ServiceMetrics::countRequest(http::RequestContext& c) const {
  std::string_view path = c.FullPath().empty() ? c.Path() : c.FullPath();
  if (path == "/health" || path == "/metrics") {
    co_await c.Next();
    co_return;
  }
  auto start = Now();
  {
    ActiveRequest active(RequestsActive);
    co_await c.Next();
  }
  auto elapsed = Now() - start;

  std::string_view label = PathLabel(c.FullPath());
  char status[16];
  auto end = std::to_chars(status, status + sizeof status, c.Status()).ptr;
  std::string_view method = MethodLabel(c.Method());
  RequestsTotal.WithLabelValues({method, label, std::string_view(status, end - status)}).Inc();
  RequestDuration.WithLabelValues({method, label})
      .Observe(std::chrono::duration<double>(elapsed).count());
  for (std::size_t i = 0; i < c.Errors().size(); ++i) {
    ErrorsTotal.WithLabelValues({kRecordedErrorKind, method, label}).Inc();
  }
  if (elapsed > std::chrono::seconds(1)) {
    Logger.Debug("Slow request detected",
                 {logger::String("method", method), logger::String("path", label),
                  logger::Duration("duration", elapsed), logger::Int("status", c.Status())});
  }
}

}  // namespace quorvex::common::telemetry
