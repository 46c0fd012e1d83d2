// The request-counting step of the HTTP chain.
#include <charconv>

#include "common/telemetry/metrics.hpp"

namespace quorvex::common::telemetry {
namespace {

constexpr std::size_t kMaxPathLabel = 100;
constexpr std::string_view kLongPath = "/long-path";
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

}  // namespace

http::HandlerFunc ServiceMetrics::HTTPMiddleware() const {
  return [self = shared_from_this()](http::RequestContext& c) -> boost::asio::awaitable<void> {
    std::string_view path = c.FullPath().empty() ? c.Path() : c.FullPath();
    if (path == "/health" || path == "/metrics") {
      co_await c.Next();
      co_return;
    }
    auto start = self->Now();
    {
      ActiveRequest active(self->RequestsActive);
      co_await c.Next();
    }
    auto elapsed = self->Now() - start;

    std::string_view label = path.size() <= kMaxPathLabel ? path : kLongPath;
    char status[16];
    auto end = std::to_chars(status, status + sizeof status, c.Status()).ptr;
    std::string_view method = c.Method();
    self->RequestsTotal.WithLabelValues({method, label, std::string_view(status, end - status)})
        .Inc();
    self->RequestDuration.WithLabelValues({method, label})
        .Observe(std::chrono::duration<double>(elapsed).count());
    for (std::size_t i = 0; i < c.Errors().size(); ++i) {
      self->ErrorsTotal.WithLabelValues({kRecordedErrorKind, method, label}).Inc();
    }
    if (elapsed > std::chrono::seconds(1)) {
      self->Logger.Debug(
          "Slow request detected",
          {logger::String("method", method), logger::String("path", label),
           logger::Duration("duration", elapsed), logger::Int("status", c.Status())});
    }
  };
}

}  // namespace quorvex::common::telemetry
