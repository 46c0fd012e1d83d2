/*
 * Turns the general configuration into telemetry settings. It reads the keys first, a failed read
 * counting as the zero value, and only then fills the strings left empty with fallbacks.
 */
#include "common/telemetry/telemetry_settings.hpp"

#include "common/config/defaults.hpp"

namespace quorvex::common::telemetry {

using config::Default;
using config::ValueOrZero;
using namespace std::chrono_literals;

Config SettingsFrom(const config::Config& cfg, std::string_view serviceName) {
  Config t;
  t.ServiceName = serviceName;
  t.ServiceVersion = ValueOrZero(cfg.String("telemetry.service_version"));
  t.Environment = ValueOrZero(cfg.String("environment"));
  // IsSet tells an absent key, which means on, from an explicit false; the zero value alone would
  // merge the two.
  t.MetricsEnabled = cfg.IsSet("telemetry.metrics_enabled")
                         ? ValueOrZero(cfg.Bool("telemetry.metrics_enabled"))
                         : true;
  t.MetricsPath = ValueOrZero(cfg.String("telemetry.metrics_path"));
  t.TracingEnabled = ValueOrZero(cfg.Bool("telemetry.tracing_enabled"));
  t.OTLPEndpoint = ValueOrZero(cfg.String("telemetry.otlp_endpoint"));

  Default(t.ServiceVersion, "1.0.0");
  Default(t.MetricsPath, "/metrics");
  Default(t.OTLPEndpoint, kDefaultOTLPEndpoint);
  return t;
}

}  // namespace quorvex::common::telemetry
