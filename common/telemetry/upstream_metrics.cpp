/*
 * Counts and times the HTTP client's exchanges that belong to MCP calls, as a layer around the
 * observer already installed. Begin starts the inner observer first and returns a wrapper that
 * holds the inner exchange; End records the metrics and then passes the result inward. Exchanges
 * without an MCP server are wrapped too, but with null families, so they only pass through. The
 * observer and its exchanges share one set of metric families.
 */
#include "common/telemetry/upstream_metrics.hpp"

#include <chrono>

#include "common/http/exchange_observer.hpp"
#include "common/telemetry/http_tracing.hpp"

namespace quorvex::common::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

// Holds references only: a shared_ptr to it keeps this struct alive, not the vectors, which must
// outlive the installed observer and its exchanges.
struct Families {
  CounterVec& requests;
  HistogramVec& duration;
};

class CountedExchange : public http::ObservedExchange {
 public:
  CountedExchange(std::unique_ptr<http::ObservedExchange> next, std::shared_ptr<Families> f,
                  std::string method, std::string server)
      : next_(std::move(next)),
        families_(std::move(f)),
        method_(std::move(method)),
        server_(std::move(server)) {}

  void End(int status, const Error& err) override {
    if (families_) {
      std::chrono::duration<double> took = Clock::now() - started_;
      // An error wins over any status; otherwise the division keeps the class alone, so 404 / 100
      // is 4 and gives "4xx".
      std::string outcome = err ? "error" : std::to_string(status / 100) + "xx";
      // Values go by position and must follow the label order given at registration: method,
      // server, outcome.
      families_->requests.WithLabelValues({method_, server_, outcome}).Inc();
      families_->duration.WithLabelValues({method_, server_}).Observe(took.count());
    }
    if (next_) next_->End(status, err);
  }

 private:
  std::unique_ptr<http::ObservedExchange> next_;
  std::shared_ptr<Families> families_;  // null: not an MCP call
  std::string method_;
  std::string server_;
  // Set at construction, which comes after the inner observer's Begin, so the time spent there is
  // not measured.
  Clock::time_point started_ = Clock::now();
};

class UpstreamMetricsObserver : public http::ExchangeObserver {
 public:
  UpstreamMetricsObserver(std::shared_ptr<http::ExchangeObserver> next,
                          std::shared_ptr<Families> families)
      : next_(std::move(next)), families_(std::move(families)) {}

  std::unique_ptr<http::ObservedExchange> Begin(const Context& ctx,
                                                http::ClientRequest& req) override {
    auto inner = next_ ? next_->Begin(ctx, req) : nullptr;
    auto call = MCPCallOf(ctx);
    if (call.Server.empty()) {
      return std::make_unique<CountedExchange>(std::move(inner), nullptr, "", "");
    }
    // The exchange gets its own strings, since End uses them after Begin has returned.
    return std::make_unique<CountedExchange>(std::move(inner), families_, std::string(call.Method),
                                             std::string(call.Server));
  }

 private:
  std::shared_ptr<http::ExchangeObserver> next_;
  std::shared_ptr<Families> families_;
};

}  // namespace

void InstallUpstreamMetrics(Registry& registry) {
  auto families = std::make_shared<Families>(Families{
      registry.NewCounterVec({.Namespace = "quorvex",
                              .Subsystem = "proxy",
                              .Name = "upstream_requests_total",
                              .Help = "Requests to upstream MCP servers by MCP method, server and "
                                      "outcome"},
                             {"method", "server", "outcome"}),
      registry.NewHistogramVec({.Namespace = "quorvex",
                                .Subsystem = "proxy",
                                .Name = "upstream_request_duration_seconds",
                                .Help = "Time until the answer of an upstream MCP server began, in "
                                        "seconds",
                                .Buckets = {0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}},
                               {"method", "server"}),
  });
  KeepMCPAttributes();
  http::SetExchangeObserver(
      std::make_shared<UpstreamMetricsObserver>(http::CurrentExchangeObserver(), families));
}

}  // namespace quorvex::common::telemetry
