// Cost of the HTTP front's global chain and of the metrics registry, in process (no sockets).
//
//   BM_Chain/bare          a route with no filters
//   BM_Chain/metrics_step  the request-counting step alone
//   BM_Chain/front         the front's whole chain (recovery, request logger writing its line to a
//                          discarding sink, CORS, security headers, rate limiter, metrics step,
//                          error handler), as Handler::SetupRouter installs it
//   BM_Chain/front_quiet   the same with the log level above info (no "Request completed" line)
//   BM_CounterWithLabels   finding a labelled series and adding to it (1 and 2 threads)
//   BM_Scrape              the text exposition of the proxy's set with 300 series
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/http/router.hpp"
#include "common/middleware/auth.hpp"
#include "common/telemetry/metrics.hpp"
#include "proxy/handler/server.hpp"

namespace {

namespace asio = boost::asio;
namespace http = quorvex::common::http;
namespace telemetry = quorvex::common::telemetry;
namespace lg = quorvex::common::logger;

asio::awaitable<void> Answer(http::RequestContext& c) {
  c.String(200, "[]");
  co_return;
}

lg::Logger DiscardingLogger(const std::string& level) {
  lg::Config cfg;
  cfg.Level = level;
  return *lg::Logger::NewWithSink(cfg, false, nullptr);
}

enum class Chain { Bare, MetricsStep, Front, FrontQuiet };

void BM_Chain(benchmark::State& state, Chain kind) {
  http::SetMode(http::Mode::Release);
  telemetry::Registry registry;
  auto log = DiscardingLogger(kind == Chain::FrontQuiet ? "warn" : "info");
  quorvex::proxy::handler::Handler front;
  http::Router router;
  const std::string route = "/v1/user/servers/:serverId/adapters";
  switch (kind) {
    case Chain::Bare:
      router.GET(route, Answer);
      break;
    case Chain::MetricsStep:
      router.Use(telemetry::NewProxyMetrics(log, registry)->HTTPMiddleware());
      router.GET(route, Answer);
      break;
    case Chain::Front:
    case Chain::FrontQuiet: {
      front.Logger = log;
      front.ServerConfig.RateLimit.RequestsPerMinute = 1 << 30;
      front.ServerConfig.RateLimit.BurstSize = 1 << 30;
      telemetry::Config metrics;
      metrics.ServiceName = "proxy";
      metrics.MetricsEnabled = true;
      front.Telemetry =
          *telemetry::Init(quorvex::common::Context::Background(), metrics, log, registry);
      front.transport = std::make_unique<quorvex::proxy::handler::Transport>(
          log, front.ServerConfig, quorvex::common::middleware::AuthMiddleware({}),
          quorvex::proxy::config::AuthConfig{});
      front.SetupRouter(router);
      router.GET(route, Answer);
      break;
    }
  }
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          http::Request req;
          req.method = "GET";
          req.path = "/v1/user/servers/srv-123/adapters";
          req.remote_addr = "10.1.2.3:50000";
          req.headers.Add("User-Agent", "bench/1");
          req.headers.Add("Origin", "https://app.example");
          http::RequestContext c(std::move(req));
          co_await router.ServeHTTP(c);
          benchmark::DoNotOptimize(c.Status());
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK_CAPTURE(BM_Chain, bare, Chain::Bare);
BENCHMARK_CAPTURE(BM_Chain, metrics_step, Chain::MetricsStep);
BENCHMARK_CAPTURE(BM_Chain, front, Chain::Front);
BENCHMARK_CAPTURE(BM_Chain, front_quiet, Chain::FrontQuiet);

telemetry::Registry& SharedRegistry() {
  static telemetry::Registry r;
  return r;
}

void BM_CounterWithLabels(benchmark::State& state) {
  static auto& c = SharedRegistry().NewCounterVec({.Name = "bench_total", .Help = "B."},
                                                  {"method", "path", "status"});
  for (auto _ : state) {
    c.WithLabelValues({"GET", "/v1/user/servers/:serverId/adapters", "200"}).Inc();
  }
}
BENCHMARK(BM_CounterWithLabels)->Threads(1)->Threads(2);

void BM_Scrape(benchmark::State& state) {
  telemetry::Registry registry;
  auto m = telemetry::NewProxyMetrics(lg::Logger::Nop(), registry);
  for (int route = 0; route < 50; ++route) {
    for (const char* status : {"200", "404", "500"}) {
      std::string path = "/route/" + std::to_string(route);
      m->RequestsTotal.WithLabelValues({"GET", path, status}).Inc();
      m->RequestDuration.WithLabelValues({"GET", path}).Observe(0.02);
      m->ErrorsTotal.WithLabelValues({"1", "GET", path}).Inc();
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    registry.WriteText(out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
