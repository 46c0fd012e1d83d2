// Spans of the HTTP traffic: a server span per request, a client span per upstream call, and
// the MCP attributes on them.
//
// Server spans continue an incoming "traceparent", but not the client's "tracestate" and
// "baggage", which would travel on to every service the request reaches; client spans
// are children of the request's span, or roots for background work, and their trace context is
// written into the upstream request's headers. Attributes follow the OpenTelemetry HTTP
// conventions; URLs are recorded without their query, where injected secrets may travel.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "common/http/exchange_observer.hpp"
#include "common/http/request_context.hpp"
#include "common/telemetry/propagation.hpp"
#include "common/telemetry/tracer.hpp"

namespace quorvex::common::telemetry {

// The server-span step of the HTTP chain. Requests for `skipPaths` (exact) get no span. The span
// is named "<method> <route pattern>" ("<method>" when no route matched), ends when the rest of
// the chain returns and is an error for status 500 and above or when the chain throws.
http::HandlerFunc ServerSpans(std::shared_ptr<Tracer> tracer,
                              std::shared_ptr<const TextMapPropagator> propagator,
                              std::vector<std::string> skipPaths);

// Gives each exchange of the HTTP client a client span named after the method, with the MCP
// attributes of the context, and injects the trace context into the request.
std::shared_ptr<http::ExchangeObserver> NewClientSpanObserver(
    std::shared_ptr<Tracer> tracer, std::shared_ptr<const TextMapPropagator> propagator);

// MCP attributes of a request or of an upstream call; empty members are left out. The views
// need only live for the call they are passed to.
struct MCPAttributes {
  std::string_view Method;       // "mcp.method.name": "tools/call", "initialize", ...
  std::string_view ToolName;     // "gen_ai.tool.name"
  std::string_view PromptName;   // "gen_ai.prompt.name"
  std::string_view ResourceURI;  // "mcp.resource.uri"
  std::string_view Server;       // "quorvex.mcp.server": the upstream server's name
};

// Puts `attrs` on the span of the request that `ctx` belongs to. With tracing off: one branch.
void SetMCPAttributes(const common::Context& ctx, const MCPAttributes& attrs);

// A context whose upstream calls carry `attrs` on their client spans, over those of `ctx` (a
// member that is empty here keeps the value `ctx` has). With tracing off and no upstream metrics
// (`KeepMCPAttributes`): one branch and `ctx` itself.
common::Context WithMCPAttributes(const common::Context& ctx, const MCPAttributes& attrs);

// From now on `WithMCPAttributes` keeps the attributes with tracing off too, for the upstream
// metrics that read them (`MCPCallOf`).
void KeepMCPAttributes();

// The MCP method and upstream server that upstream calls under `ctx` carry; empty when none. The
// views live as long as `ctx`.
struct MCPCallLabels {
  std::string_view Method;
  std::string_view Server;
};
MCPCallLabels MCPCallOf(const common::Context& ctx);

}  // namespace quorvex::common::telemetry
