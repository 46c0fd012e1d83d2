// Cost of tracing on the HTTP front, in process: the front's whole chain (as in
// middleware_bench's BM_Chain/front) run request after request, with
//
//   BM_TracedFront/off          tracing off (the default): no server-span step at all
//   BM_TracedFront/sampled      tracing on, every request sampled and exported over gRPC to a
//                               collector on loopback (the batching processor's defaults)
//   BM_TracedFront/unreachable  tracing on, the collector address refuses connections
//   BM_TracedFront/not_sampled  tracing on, each request continues an incoming "traceparent"
//                               whose sampled flag is off (ids only, nothing recorded)
//
// items_per_second is requests per second on one thread; the exporter's thread runs beside it.
// The counters "exported" and "dropped" tell what became of the spans (a full queue drops).
//
// Measured here (2 cores shared with other work, load average about 12; medians of 3
// repetitions, requests/s from the benchmark thread's CPU time):
//   off 297k/s, not_sampled 203k/s, sampled 150k/s, unreachable 154k/s.
// At these rates one exporter thread on the second core sends about 20k spans/s; the rest is
// dropped at the full queue instead of slowing requests (sampled: 40k exported, 59k dropped).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/http/exchange_observer.hpp"
#include "common/http/router.hpp"
#include "common/middleware/auth.hpp"
#include "common/telemetry/service.hpp"
#include "proxy/handler/server.hpp"
#include "support/otlp_receiver.hpp"

namespace {

namespace asio = boost::asio;
namespace http = quorvex::common::http;
namespace telemetry = quorvex::common::telemetry;
namespace lg = quorvex::common::logger;
using quorvex::common::Context;

enum class Mode { Off, Sampled, Unreachable, NotSampled };

asio::awaitable<void> Answer(http::RequestContext& c) {
  c.String(200, "[]");
  co_return;
}

void BM_TracedFront(benchmark::State& state, Mode mode) {
  http::SetMode(http::Mode::Release);
  lg::Config logCfg;
  logCfg.Level = "info";
  auto log = *lg::Logger::NewWithSink(logCfg, false, nullptr);
  std::unique_ptr<quorvex::testing::OTLPReceiver> collector;
  telemetry::Config cfg;
  cfg.ServiceName = "proxy";
  cfg.ServiceVersion = "1.0.0";
  cfg.MetricsEnabled = true;
  cfg.TracingEnabled = mode != Mode::Off;
  if (mode == Mode::Sampled || mode == Mode::NotSampled) {
    collector = std::make_unique<quorvex::testing::OTLPReceiver>();
    cfg.OTLPEndpoint = collector->Endpoint();
  } else {
    cfg.OTLPEndpoint = "http://127.0.0.1:1";  // nothing listens there
  }
  telemetry::Registry registry;
  auto service = telemetry::Init(Context::Background(), cfg, log, registry);
  if (!service) {
    state.SkipWithError(service.error().Message().c_str());
    return;
  }

  quorvex::proxy::handler::Handler front;
  front.Logger = log;
  front.ServerConfig.RateLimit.RequestsPerMinute = 1 << 30;
  front.ServerConfig.RateLimit.BurstSize = 1 << 30;
  front.Telemetry = *service;
  front.transport = std::make_unique<quorvex::proxy::handler::Transport>(
      log, front.ServerConfig, quorvex::common::middleware::AuthMiddleware({}),
      quorvex::proxy::config::AuthConfig{});
  http::Router router;
  front.SetupRouter(router);
  router.GET("/v1/user/servers/:serverId/adapters", Answer);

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
          if (mode == Mode::NotSampled) {
            req.headers.Add("traceparent",
                            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
          }
          http::RequestContext c(std::move(req));
          co_await router.ServeHTTP(c);
          benchmark::DoNotOptimize(c.Status());
        }
      },
      asio::detached);
  io.run();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));

  std::uint64_t dropped = 0;
  if (auto& tracing = (*service)->Tracing; tracing && tracing->TraceProvider) {
    for (const auto& p : tracing->TraceProvider->Processors()) {
      if (auto* batch = dynamic_cast<telemetry::BatchSpanProcessor*>(p.get())) {
        dropped += batch->Dropped();
      }
    }
  }
  (void)(*service)->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(10)));
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["exported"] = collector ? static_cast<double>(collector->SpanCount()) : 0.0;
  telemetry::SetTracerProvider(nullptr);
  telemetry::SetTextMapPropagator(nullptr);
  http::SetExchangeObserver(nullptr);
}
BENCHMARK_CAPTURE(BM_TracedFront, off, Mode::Off)->MinTime(2);
BENCHMARK_CAPTURE(BM_TracedFront, sampled, Mode::Sampled)->MinTime(2);
BENCHMARK_CAPTURE(BM_TracedFront, unreachable, Mode::Unreachable)->MinTime(2);
BENCHMARK_CAPTURE(BM_TracedFront, not_sampled, Mode::NotSampled)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
