// The OTLP trace exporter over gRPC: a batch is sent in Export calls of the collector's
// TraceService of at most `kMaxRequestBytes` each (collectors refuse messages over 4 MiB), spans
// grouped by resource and instrumentation scope.
//
// The endpoint may be written as a URL ("http://collector:4317"): the scheme and any path are
// dropped and the rest is the gRPC target; without a port, 4317 is used; "https" speaks TLS. A
// gRPC target URI ("dns:///collector:4317", "unix:/run/otel.sock") is used as it is. The channel
// connects lazily and reconnects by itself; a call fails at once while the collector cannot be
// reached.
//
// A call that fails with a transient code (unavailable, aborted, cancelled, deadline exceeded,
// out of range, data loss) is tried again after a pause that doubles, within the export's
// deadline; other failures are final.
#pragma once

#include <memory>
#include <string>

#include "common/errors/error.hpp"
#include "common/telemetry/span_processor.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::telemetry {

struct OTLPExporterOptions {
  std::string Endpoint;
  // TLS with the system's trust store (also for an "https" endpoint); plain text otherwise.
  bool Secure = false;
  // Limit of one Export call (also bounded by the caller's deadline).
  Nanos Timeout = std::chrono::seconds(10);
  // Calls of one request at most, and the first pause between them (then doubled, up to
  // `MaxBackoff`, each shortened at random by up to a half).
  int MaxAttempts = 4;
  Nanos InitialBackoff = std::chrono::milliseconds(500);
  Nanos MaxBackoff = std::chrono::seconds(4);
};

inline constexpr std::size_t kMaxRequestBytes = 3u << 20;

// The gRPC target of an endpoint value ("collector:4317"); an error when no host is left.
Result<std::string> OTLPTarget(std::string_view endpoint);
// Whether the endpoint value is an "https" URL.
bool OTLPEndpointUsesTLS(std::string_view endpoint);

Result<std::shared_ptr<SpanExporter>> NewOTLPTraceExporter(OTLPExporterOptions options);

}  // namespace quorvex::common::telemetry
