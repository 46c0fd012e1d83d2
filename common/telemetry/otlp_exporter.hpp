// The OTLP trace exporter over gRPC: each batch is one Export call of the collector's
// TraceService, spans grouped by resource and instrumentation scope.
//
// The endpoint may be written as a URL ("http://collector:4317"): the scheme and any path are
// dropped and the rest is the gRPC target; without a port, 4317 is used. The channel connects
// lazily and reconnects by itself; a call fails at once while the collector cannot be reached.
#pragma once

#include <memory>
#include <string>

#include "common/errors/error.hpp"
#include "common/telemetry/span_processor.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::telemetry {

struct OTLPExporterOptions {
  std::string Endpoint;
  // TLS with the system's trust store; plain text otherwise.
  bool Secure = false;
  // Limit of one Export call (also bounded by the caller's deadline).
  Nanos Timeout = std::chrono::seconds(10);
};

// The gRPC target of an endpoint value ("collector:4317"); an error when no host is left.
Result<std::string> OTLPTarget(std::string_view endpoint);

Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(OTLPExporterOptions options);

}  // namespace quorvex::common::telemetry
