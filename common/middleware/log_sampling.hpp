// Sampling of the warnings that any client can cause once per request.
#pragma once

#include <chrono>

#include "common/logger/logger.hpp"

namespace quorvex::common::middleware {

// The logger for warnings a client can set off at will, one per request (a missing or refused
// token, the rate limit): per message and second the first 10 pass, then one in 1000; the rest
// leave no trace. A flood of bad requests then writes a few lines a second instead of one per
// request.
inline logger::Logger PerRequestWarnings(const logger::Logger& log) {
  return log.WithCustomSampling({.Enabled = true,
                                 .Initial = 10,
                                 .Thereafter = 1000,
                                 .Tick = std::chrono::seconds(1),
                                 .MinLevel = "warn",
                                 .LogSampledOut = false});
}

}  // namespace quorvex::common::middleware
