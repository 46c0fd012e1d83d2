// The telemetry's settings as the configuration gives them.
#pragma once

#include <string_view>

#include "common/config/config.hpp"
#include "common/telemetry/telemetry_config.hpp"

namespace quorvex::common::telemetry {

// telemetry.*: version "1.0.0", metrics on unless telemetry.metrics_enabled is set, metrics path
// "/metrics", tracing off, OTLP collector "http://localhost:4317"; the environment is the
// top-level `environment`.
Config SettingsFrom(const config::Config& cfg, std::string_view serviceName);

// The OTLP collector used when telemetry.otlp_endpoint is empty: a collector beside the service.
inline constexpr std::string_view kDefaultOTLPEndpoint = "http://localhost:4317";

}  // namespace quorvex::common::telemetry
