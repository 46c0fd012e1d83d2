// Metrics of the proxy's calls to upstream MCP servers, taken from the HTTP client's exchanges
// that carry MCP attributes (`WithMCPAttributes`: the forwarded calls, the upstream sessions'
// initialize and the discovery lists); other exchanges (Vault, Consul, the key set) are not
// counted here.
//
//   quorvex_proxy_upstream_requests_total{method, server, outcome}   outcome: the answer's status
//                                                                     class ("2xx" ... "5xx"), or
//                                                                     "error" when none came
//   quorvex_proxy_upstream_request_duration_seconds{method, server}  until the answer's head
//
// The labels are bounded: the MCP methods the proxy sends and the servers of the registry.
#pragma once

#include "common/telemetry/registry.hpp"

namespace quorvex::common::telemetry {

// Registers the families in `registry` and counts every exchange from now on, in front of the
// exchange observer already installed (the tracing layer's client spans), which still sees every
// exchange.
void InstallUpstreamMetrics(Registry& registry);

}  // namespace quorvex::common::telemetry
