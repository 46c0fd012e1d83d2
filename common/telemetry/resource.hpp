// The resource of the spans: the service's own attributes, then what the standard detectors
// find, in this order (a later source wins on a shared key):
//   environment: OTEL_RESOURCE_ATTRIBUTES ("key=value,..." with percent-encoded values) and
//                OTEL_SERVICE_NAME ("service.name");
//   host:        "host.name";
//   os:          "os.type", "os.description";
//   process:     "process.pid", "process.executable.name", "process.executable.path",
//                "process.command_args", "process.owner", "process.runtime.name",
//                "process.runtime.version", "process.runtime.description";
//   sdk:         "telemetry.sdk.name", "telemetry.sdk.language", "telemetry.sdk.version".
#pragma once

#include <map>
#include <string>

#include "common/errors/error.hpp"
#include "common/telemetry/span.hpp"

namespace quorvex::common::telemetry {

inline constexpr std::string_view kSDKName = "quorvex-tracing";
inline constexpr std::string_view kSDKVersion = "1.0.0";

// A malformed OTEL_RESOURCE_ATTRIBUTES fails the build of the resource.
Result<Resource> DetectFromEnv();
Resource DetectHost();
Resource DetectOS();
Resource DetectProcess();
Resource DetectSDK();

// "service.name", "service.version", "deployment.environment", then `extra`, then the detectors.
Result<Resource> BuildResource(std::string_view serviceName, std::string_view serviceVersion,
                               std::string_view environment,
                               const std::map<std::string, std::string>& extra);

}  // namespace quorvex::common::telemetry
