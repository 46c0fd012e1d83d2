// The telemetry service of a platform process: its metric set and, when tracing is on, the
// tracer provider. Built once at start (`Init`), handed to the HTTP front for the metrics step,
// the scrape route and the server-span step, and shut down once at the end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "common/telemetry/metrics.hpp"
#include "common/telemetry/registry.hpp"
#include "common/telemetry/telemetry_config.hpp"
#include "common/telemetry/tracing.hpp"

namespace quorvex::common::telemetry {

class Service {
 public:
  Service(telemetry::Config config, logger::Logger logger, Registry& registry);

  std::string ServiceName;
  logger::Logger Logger;
  // Absent when metrics are off.
  std::shared_ptr<ServiceMetrics> Metrics;
  // Absent when tracing is off.
  std::optional<TracingComponents> Tracing;
  std::shared_ptr<telemetry::Tracer> Tracer;
  telemetry::Config Config;

  // The metric set's request-counting step; a step that only passes the request on when
  // metrics are off.
  http::HandlerFunc HTTPMiddleware() const;
  // With metrics on: logs "Setting up metrics endpoint" and registers GET on the metrics path
  // ("/metrics" when empty) with the filters `router` has now.
  void SetupMetricsEndpoint(http::RouterGroup& router) const;
  // The server-span step (requests for `skipPaths` get no span); null when tracing is off.
  http::HandlerFunc TracingMiddleware(std::vector<std::string> skipPaths) const;
  // Flushes and stops tracing (the provider exports what is queued); its error is logged as
  // "Failed to shutdown tracing" and returned. Blocks until then: call it off the I/O threads.
  Error Shutdown(const common::Context& ctx);

 private:
  Registry& registry_;
};

// Logs "Initializing telemetry", sets up tracing when enabled ("failed to initialize tracing: "
// and the cause on failure), builds the service's metric set when enabled and logs "Service
// telemetry initialized successfully".
Result<std::shared_ptr<Service>> Init(const common::Context& ctx, telemetry::Config config,
                                      logger::Logger logger,
                                      Registry& registry = DefaultRegistry());

}  // namespace quorvex::common::telemetry
