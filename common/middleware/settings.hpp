// Settings records of the request filters that the configuration fills.
#pragma once

#include <string>
#include <vector>

namespace quorvex::common::middleware {

struct CORSConfig {
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  std::vector<std::string> ExposeHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;  // seconds
};

struct RateLimiterConfig {
  bool Enabled = false;
  int RequestsPerMinute = 0;
  int BurstSize = 0;
  std::vector<std::string> SkipPaths;
};

}  // namespace quorvex::common::middleware
