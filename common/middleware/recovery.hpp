// The recovery filter: the last net for an exception thrown by anything later in the chain.
//
// The exception becomes an internal error ("An unexpected error occurred", the exception's text
// as its cause) recorded on the request; the chain stops, and when nothing was written yet the
// error is answered and logged exactly as the error handler does (500 with the error envelope,
// "Request error"). A streamed answer already under way is cut (the connection closes) rather
// than ended as if it were complete. With `HandleBrokenPipe`, an exception from a connection the
// client broke
// ("broken pipe", "connection reset by peer") is recorded as the plain error "broken pipe".
#pragma once

#include <exception>
#include <functional>

#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"

namespace quorvex::common::middleware {

struct RecoveryConfig {
  bool Debug = false;
  bool HandleBrokenPipe = false;
  // Returns true when it dealt with the exception itself.
  std::function<bool(http::RequestContext&, std::exception_ptr)> CustomRecoveryHandler;
  // Logs "Request error" when the request has no logger of its own (a skipped path).
  logger::Logger Logger = logger::Logger::Nop();
};

http::HandlerFunc Recovery(RecoveryConfig config);

}  // namespace quorvex::common::middleware
