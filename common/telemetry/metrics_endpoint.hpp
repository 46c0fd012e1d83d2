// The Prometheus scrape endpoint.
#pragma once

#include <string_view>

#include "common/http/request_context.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "common/telemetry/registry.hpp"

namespace quorvex::common::telemetry {

// Answers 200 with every metric of `registry` in the text exposition format.
http::HandlerFunc MetricsHandler(Registry& registry = DefaultRegistry());

// Registers GET `path` ("/metrics" when empty) on `router` with the scrape handler, after the
// filters the router has at this moment, and logs "Setting up metrics endpoint".
void SetupMetricsEndpoint(http::RouterGroup& router, std::string_view path,
                          const logger::Logger& logger, Registry& registry = DefaultRegistry());

}  // namespace quorvex::common::telemetry
