/*
 * Assembles the tracing pipeline from its configuration and installs it process-wide. Everything
 * that can return an error, the resource and the OTLP exporter, is built before the globals are
 * set, so a failed call leaves the installed provider, propagator and HTTP observer as they were.
 * With neither exporter configured, spans are still created and propagated, but the provider
 * discards them when they end.
 */
#include "common/telemetry/tracing.hpp"

#include "common/http/exchange_observer.hpp"
#include "common/telemetry/console_exporter.hpp"
#include "common/telemetry/http_tracing.hpp"
#include "common/telemetry/otlp_exporter.hpp"
#include "common/telemetry/propagation.hpp"
#include "common/telemetry/resource.hpp"

namespace quorvex::common::telemetry {
namespace {

namespace lg = logger;

}  // namespace

Result<TracingComponents> InitTracing(const common::Context&, TracingConfig cfg,
                                      const logger::Logger& logger) {
  if (!cfg.Enabled) {
    logger.Info("OpenTelemetry tracing disabled");
    // The globals stay untouched here; the no-op Shutdown lets callers invoke it without checking
    // whether tracing is on.
    return TracingComponents{nullptr, NoopTracer(), [](const common::Context&) { return Error(); }};
  }
  logger.Info(
      "Initializing OpenTelemetry tracing",
      {lg::String("service", cfg.ServiceName), lg::String("version", cfg.ServiceVersion),
       lg::String("environment", cfg.Environment), lg::String("otlp_endpoint", cfg.OTLPEndpoint)});
  if (cfg.MaxExportBatchSize == 0) cfg.MaxExportBatchSize = 512;
  if (cfg.MaxQueueSize == 0) cfg.MaxQueueSize = 2048;
  if (cfg.BatchTimeout == Nanos::zero()) cfg.BatchTimeout = std::chrono::seconds(5);

  auto resource =
      BuildResource(cfg.ServiceName, cfg.ServiceVersion, cfg.Environment, cfg.ResourceAttributes);
  if (!resource) return resource.error();

  std::vector<std::shared_ptr<SpanProcessor>> processors;
  if (!cfg.OTLPEndpoint.empty()) {
    auto exporter = NewOTLPTraceExporter({.Endpoint = cfg.OTLPEndpoint, .Secure = cfg.UseSecure});
    if (!exporter) return exporter.error();
    BatchOptions batch;
    batch.BatchTimeout = cfg.BatchTimeout;
    // Zero was replaced above, so the clamp only matters for negatives: -5 becomes 1 instead of
    // wrapping to a huge unsigned size.
    batch.MaxExportBatchSize = static_cast<std::size_t>(std::max(cfg.MaxExportBatchSize, 1));
    batch.MaxQueueSize = static_cast<std::size_t>(std::max(cfg.MaxQueueSize, 1));
    processors.push_back(std::make_shared<BatchSpanProcessor>(*exporter, batch, logger));
    logger.Info("OTLP trace exporter configured");
  }
  if (cfg.ConsoleOutput) {
    processors.push_back(
        std::make_shared<SimpleSpanProcessor>(NewConsoleExporter(cfg.ConsoleWriter), logger));
    logger.Info("Console trace exporter configured");
  }

  auto provider = std::make_shared<TracerProvider>(
      std::move(*resource), ParentBased(AlwaysSample()), std::move(processors));
  auto propagator = std::make_shared<const CompositePropagator>(
      std::vector<std::shared_ptr<const TextMapPropagator>>{
          std::make_shared<const TraceContextPropagator>(),
          std::make_shared<const BaggagePropagator>()});
  SetTracerProvider(provider);
  SetTextMapPropagator(propagator);
  auto tracer = provider->GetTracer(cfg.ServiceName);
  // Client spans use the same tracer and propagator as installed above, so outgoing requests carry
  // matching trace headers.
  http::SetExchangeObserver(NewClientSpanObserver(tracer, propagator));

  logger.Info("OpenTelemetry tracing initialized successfully");
  // The lambda holds its own reference, so the provider outlives a later replacement of the global
  // one until it is shut down.
  return TracingComponents{
      provider, tracer, [provider](const common::Context& ctx) { return provider->Shutdown(ctx); }};
}

}  // namespace quorvex::common::telemetry
