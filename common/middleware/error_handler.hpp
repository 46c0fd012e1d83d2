// The error handler: turns the first error recorded on a request into the REST error envelope.
//
// After the rest of the chain has run, a request with a recorded error is answered
// {"success": false, "error": {...}} with the status of the error's type, and logged as
// "Request error". The error object has "type" and "message"; "request_id", "trace_id" and
// "operation" when known; "field_errors" when the error has them; and, in debug only, "details"
// and "stack" (the call stack where the error was handled). The message is the error's text in
// debug, otherwise the configured default message when set, else the error's text.
//
// When an answer was already written (a handler wrote one and also recorded an error), the error
// is logged but no second body is appended to the answer.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <string>

#include "common/errors/error.hpp"
#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"

namespace quorvex::common::middleware {

struct ErrorHandlerConfig {
  bool Debug = false;
  std::string DefaultMessage;
  // Returns true when it answered the error itself.
  std::function<bool(http::RequestContext&, const Error&)> CustomErrorHandler;
  // Used when the request has no logger of its own.
  logger::Logger Logger = logger::Logger::Nop();
};

// The envelope of a failed request.
struct ErrorResponse {
  bool Success = false;
  boost::json::object Error;
};
boost::json::value ToJSON(const ErrorResponse& r);

http::HandlerFunc ErrorHandler(ErrorHandlerConfig config);

// Answers and logs `err` as the error handler does (also used by the recovery filter).
void HandleError(http::RequestContext& c, const ErrorHandlerConfig& config, const Error& err);

}  // namespace quorvex::common::middleware
