// Telemetry settings.
#pragma once

#include <map>
#include <string>

namespace quorvex::common::telemetry {

// Plain holder of settings with no logic of its own: strings and the attribute map start empty,
// and each switch starts off.
struct Config {
  std::string ServiceName;
  std::string ServiceVersion;
  std::string Environment;
  bool MetricsEnabled = false;
  std::string MetricsPath;
  bool TracingEnabled = false;
  std::string OTLPEndpoint;
  bool TracingSecure = false;
  bool TracingConsole = false;
  std::map<std::string, std::string> ResourceAttributes;
};

}  // namespace quorvex::common::telemetry
