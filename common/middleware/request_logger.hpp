// The request logger: gives each request an ID and a logger of its own, and logs one
// "Request completed" line when the request is done (for every status; not when the chain throws,
// which the recovery filter logs instead).
//
// What it learns about the request is kept in the request's context as one `RequestInfo` (one
// context entry instead of four), read through the accessors below.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/time.hpp"

namespace quorvex::common::middleware {

struct RequestLogConfig {
  std::vector<std::string> SkipPaths;  // exact paths that get no ID and no line
  logger::Logger Logger = logger::Logger::Nop();
  // The request's logger also carries the "trace_id" and "span_id" of the request's span (set
  // when the server-span step runs before this filter).
  bool TraceFields = false;
};

struct RequestInfo {
  SystemTime StartTime;   // "request_start_time", UTC
  std::string RequestID;  // "request_id"
  std::string Operation;  // "operation": method, a space, the URL path
  logger::Logger Logger;  // "request_logger": the configured logger with `request_id`
};

struct RequestInfoKey {
  using type = RequestInfo;
};

// Each is empty or absent when the request logger did not see the request.
std::string GetRequestID(const Context& ctx);
std::string GetOperation(const Context& ctx);
std::optional<logger::Logger> GetRequestLogger(const Context& ctx);
std::optional<SystemTime> GetRequestStartTime(const Context& ctx);

// The request ID is the request's "X-Request-ID" when it is 1 to 128 characters of visible ASCII,
// else a new random UUID; it is sent back in the "X-Request-ID" response header.
//
// What the client sent is logged bounded (`BoundedString`: method, path, user agent) and the
// query with its values masked ("code=[REDACTED]&state=[REDACTED]"): query values can carry
// tokens and OAuth codes.
http::HandlerFunc RequestLogger(RequestLogConfig config);

}  // namespace quorvex::common::middleware
