/*
 * Ties metrics and tracing to the lifetime of one process. Init builds a Service, fills in the
 * parts the configuration enables, and returns it; the middleware methods then check which parts
 * are present and adapt. Shutdown acts on tracing alone and leaves the metric set as it is.
 */
#include "common/telemetry/service.hpp"

#include "common/telemetry/http_tracing.hpp"
#include "common/telemetry/metrics_endpoint.hpp"

namespace quorvex::common::telemetry {
namespace {

namespace lg = logger;

}  // namespace

// ServiceName is declared before Config, so it is copied out before `config` is moved from;
// reordering the fields would break that. The registry is held by reference and must outlive the
// service.
Service::Service(telemetry::Config config, logger::Logger logger, Registry& registry)
    : ServiceName(config.ServiceName),
      Logger(std::move(logger)),
      Config(std::move(config)),
      registry_(registry) {}

http::HandlerFunc Service::HTTPMiddleware() const {
  if (Metrics) return Metrics->HTTPMiddleware();
  return [](http::RequestContext& c) -> boost::asio::awaitable<void> { co_await c.Next(); };
}

void Service::SetupMetricsEndpoint(http::RouterGroup& router) const {
  if (!Config.MetricsEnabled) return;
  telemetry::SetupMetricsEndpoint(router, Config.MetricsPath, Logger, registry_);
}

http::HandlerFunc Service::TracingMiddleware(std::vector<std::string> skipPaths) const {
  // The caller must check for null before installing the result as a step.
  if (!Tracing || !Tracing->TraceProvider) return nullptr;
  return ServerSpans(Tracer, GetTextMapPropagator(), std::move(skipPaths));
}

Error Service::Shutdown(const common::Context& ctx) {
  Logger.Info("Shutting down service telemetry", {lg::String("service", ServiceName)});
  if (Tracing && Tracing->Shutdown) {
    if (auto err = Tracing->Shutdown(ctx)) {
      Logger.Error("Failed to shutdown tracing",
                   {lg::String("service", ServiceName), lg::Err(err)});
      // A failed shutdown returns here, so the completion message below is logged only when there
      // was no error.
      return err;
    }
  }
  Logger.Info("Service telemetry shutdown completed", {lg::String("service", ServiceName)});
  return Error();
}

Result<std::shared_ptr<Service>> Init(const common::Context& ctx, telemetry::Config config,
                                      logger::Logger logger, Registry& registry) {
  logger.Info("Initializing telemetry", {lg::String("service", config.ServiceName),
                                         lg::Bool("metrics_enabled", config.MetricsEnabled),
                                         lg::Bool("tracing_enabled", config.TracingEnabled)});
  // Passes copies, because `config` and `logger` are still read below.
  auto service = std::make_shared<Service>(config, logger, registry);
  // Set before the tracing branch so that code starting spans has a tracer to call even when
  // tracing is off.
  service->Tracer = NoopTracer();
  if (config.TracingEnabled) {
    TracingConfig tc;
    tc.ServiceName = config.ServiceName;
    tc.ServiceVersion = config.ServiceVersion;
    tc.Environment = config.Environment;
    tc.OTLPEndpoint = config.OTLPEndpoint;
    tc.UseSecure = config.TracingSecure;
    tc.Enabled = config.TracingEnabled;
    tc.ConsoleOutput = config.TracingConsole;
    tc.ResourceAttributes = config.ResourceAttributes;
    auto tracing = InitTracing(ctx, std::move(tc), logger);
    // Returns before the metric set is built, so a tracing failure creates no metrics in
    // `registry`.
    if (!tracing) return Errorf("failed to initialize tracing: {}", tracing.error());
    // The tracer is copied out first, since the next line moves the components away.
    service->Tracer = tracing->Tracer;
    service->Tracing = std::move(*tracing);
  }
  if (config.MetricsEnabled) {
    service->Metrics = NewMetricsForService(config.ServiceName, logger, registry);
  }
  logger.Info("Service telemetry initialized successfully",
              {lg::String("service", config.ServiceName)});
  return service;
}

}  // namespace quorvex::common::telemetry
