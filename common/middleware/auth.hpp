// The authentication filter: turns a bearer token into an authenticated request.
//
// Installed per route (the MCP endpoint and the user API), after the global chain. It answers
// every failure itself with {"error": text, "success": false}; on success the request's context
// carries the claims, the user and the raw token before the route's handler runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/auth/provider.hpp"
#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"

namespace quorvex::common::middleware {

struct AuthConfig {
  std::shared_ptr<auth::Provider> AuthProvider;  // may be absent: requests then get 500
  bool DetailedErrors = false;         // the validation error's text instead of "invalid token"
  std::vector<std::string> SkipPaths;  // exact paths passed through unchecked
  logger::Logger Logger = logger::Logger::Nop();
};

// Skip paths "/health" and "/swagger".
AuthConfig DefaultAuthConfig();

http::HandlerFunc AuthMiddleware(AuthConfig config);

}  // namespace quorvex::common::middleware
