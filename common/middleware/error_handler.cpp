/*
 * Converts the first error recorded on a request into one JSON answer and one log line.
 * `AnswerErrors` waits for the rest of the chain and passes the error to `HandleError`, which
 * collects the request's start time, logger, IDs and span from its context, offers the error to
 * the custom handler, builds the envelope, logs, and writes the answer last. What the client sees
 * depends on the debug setting, while the log line receives the error itself either way.
 */
#include "common/middleware/error_handler.hpp"

#include <chrono>

#include "common/context/trace.hpp"
#include "common/errors/app_error.hpp"
#include "common/json/json.hpp"
#include "common/logger/stacktrace.hpp"
#include "common/middleware/request_logger.hpp"

namespace quorvex::common::middleware {
namespace {

namespace lg = logger;

// Two lower-case digits per byte, high half first, so the byte 10 becomes "0a" and 16 bytes always
// give 32 characters.
std::string Hex(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace

// The object keeps the order of insertion, so "success" comes before "error" in the output.
boost::json::value ToJSON(const ErrorResponse& r) {
  boost::json::object o;
  o["success"] = r.Success;
  o["error"] = r.Error;
  return o;
}

void HandleError(http::RequestContext& c, const ErrorHandlerConfig& config, const Error& err) {
  const auto& ctx = c.Context();
  // Stays zero, and is logged as 0 ms, when the context has no start time.
  Nanos duration{0};
  if (auto start = GetRequestStartTime(ctx)) {
    duration = std::chrono::duration_cast<Nanos>(std::chrono::system_clock::now() - *start);
  }
  auto requestLogger = GetRequestLogger(ctx);
  // `log` may refer to what `requestLogger` holds, so that variable has to live until the line is
  // written.
  const lg::Logger& log = requestLogger ? *requestLogger : config.Logger;
  auto requestID = GetRequestID(ctx);
  auto operation = GetOperation(ctx);
  const auto* span = ctx.Value<ActiveSpanKey>();
  // An invalid span counts as no span: the answer then has no "trace_id", and the log field is
  // added by hand further down.
  std::string traceID = span && span->IsValid() ? Hex(span->trace_id) : std::string();

  // When the custom handler returns true, nothing below happens: no log line is written here and
  // the chain is not aborted here.
  if (config.CustomErrorHandler && config.CustomErrorHandler(c, err)) return;

  auto type = errors::GetErrorType(err);
  int status = errors::GetStatusCode(err);
  auto fieldErrors = errors::GetFieldErrors(err);
  const auto* details = errors::GetErrorDetails(err);
  std::string message = err.Message();
  std::string stack;
  if (config.Debug) {
    stack = lg::CaptureStack(nullptr);
  } else if (!config.DefaultMessage.empty()) {
    // Replaces only the text sent to the client; the log line still gets `err`.
    message = config.DefaultMessage;
  }

  // A generic map: members in key order.
  ErrorResponse response;
  // Members appear in the order they are inserted, so the statements below are themselves in
  // alphabetical order; a new member belongs at its sorted place among them.
  auto& e = response.Error;
  if (config.Debug && details) {
    e["details"] = *details;
    // Sorts the copy in the answer; the details held by the error stay as they were.
    json::SortKeys(e["details"]);
  }
  if (fieldErrors) {
    boost::json::object fields;
    for (const auto& [k, v] : *fieldErrors) fields[k] = v;
    e["field_errors"] = std::move(fields);
  }
  e["message"] = message;
  if (!operation.empty()) e["operation"] = operation;
  if (!requestID.empty()) e["request_id"] = requestID;
  if (config.Debug && !stack.empty()) e["stack"] = stack;
  if (!traceID.empty()) e["trace_id"] = traceID;
  e["type"] = type;

  std::vector<lg::Field> fields = {
      lg::String("error_type", type),
      lg::Err(err),
      lg::Int("status_code", status),
      lg::BoundedString("method", c.Method()),
      lg::BoundedString("path", c.Path()),
      lg::BoundedString("operation", operation),
      lg::String("client_ip", c.ClientIP()),
      lg::Int("duration_ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()),
      lg::BoundedString("user_agent", c.GetHeader("User-Agent")),
  };
  // The request's own logger carries `request_id` already, and a valid span adds `trace_id`
  // through the context: each key is written once.
  if (!requestLogger) fields.push_back(lg::String("request_id", requestID));
  if (traceID.empty()) fields.push_back(lg::String("trace_id", traceID));
  log.WithContext(ctx).Write(lg::Level::Error, "Request error", fields);

  if (!c.Written()) c.JSON(status, ToJSON(response));
  // Runs even when no body was written here. After `AnswerErrors` the chain has already finished,
  // so this matters to callers that arrive with handlers still waiting to run.
  c.Abort();
}

namespace {

boost::asio::awaitable<void> AnswerErrors(const ErrorHandlerConfig& config,
                                          http::RequestContext& c) {
  // An exception that leaves the chain passes straight through, and the lines below are not
  // reached.
  co_await c.Next();
  if (c.Errors().empty()) co_return;
  // Later errors on the same request are neither answered nor logged here.
  HandleError(c, config, c.Errors().front());
}

}  // namespace

http::HandlerFunc ErrorHandler(ErrorHandlerConfig config) {
  auto settings = std::make_shared<const ErrorHandlerConfig>(std::move(config));
  return [settings](http::RequestContext& c) { return AnswerErrors(*settings, c); };
}

}  // namespace quorvex::common::middleware
