// Tracing set-up: the tracer provider with its resource, sampler and span processors, installed
// as the process-wide provider with the W3C propagators; the HTTP client's exchanges then get
// client spans.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/telemetry/tracer.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::telemetry {

struct TracingConfig {
  std::string ServiceName;
  std::string ServiceVersion;
  std::string Environment;
  std::string OTLPEndpoint;
  bool UseSecure = false;
  bool Enabled = false;
  bool ConsoleOutput = false;
  // Zero: 5 seconds, 512 and 2048.
  Nanos BatchTimeout{0};
  int MaxExportBatchSize = 0;
  int MaxQueueSize = 0;
  std::map<std::string, std::string> ResourceAttributes;
  // Where the console exporter writes; null: standard output.
  std::ostream* ConsoleWriter = nullptr;
};

struct TracingComponents {
  std::shared_ptr<TracerProvider> TraceProvider;  // null when tracing is off
  std::shared_ptr<telemetry::Tracer> Tracer;
  std::function<Error(const common::Context&)> Shutdown;
};

// Disabled: logs "OpenTelemetry tracing disabled" and returns a tracer that records nothing.
// Enabled: builds the resource (a malformed OTEL_RESOURCE_ATTRIBUTES is returned as the error),
// the OTLP exporter (when the endpoint is set) behind a batching processor and the console
// exporter (when asked for) behind a synchronous one, the parent-based sampler that samples
// every root span, and installs the provider, the propagators (Trace Context, then Baggage) and
// the client-span observer of the HTTP client process-wide.
Result<TracingComponents> InitTracing(const common::Context& ctx, TracingConfig cfg,
                                      const logger::Logger& logger);

}  // namespace quorvex::common::telemetry
