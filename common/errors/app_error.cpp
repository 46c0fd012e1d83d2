/*
 * Builds typed errors, reads type, status and details back out of a chain, and turns a chain into
 * the REST body. The factories fill an AppError and hand it to ToError, which moves it into a
 * shared const node, so fields must be set before that call. The getters and ErrorResponse go
 * through As, which stops at the outermost AppError: a not_found wrapped by NewInternalError
 * answers 500, not 404.
 */
#include "common/errors/app_error.hpp"

#include <boost/json/object.hpp>

namespace quorvex::common::errors {

const std::map<std::string, int, std::less<>>& HTTPStatusMap() {
  // Built once, on the first call, even when several threads make it together. The transparent
  // std::less<> lets StatusOf look up a string_view without building a string.
  static const std::map<std::string, int, std::less<>> map = {
      {std::string(ErrorTypeValidation), 400},         {std::string(ErrorTypeUnauthorized), 401},
      {std::string(ErrorTypeForbidden), 403},          {std::string(ErrorTypeNotFound), 404},
      {std::string(ErrorTypeConflict), 409},           {std::string(ErrorTypeInternal), 500},
      {std::string(ErrorTypeProtocol), 500},           {std::string(ErrorTypeTimeout), 504},
      {std::string(ErrorTypeServiceUnavailable), 503},
  };
  return map;
}

namespace {
int StatusOf(std::string_view type) {
  const auto& m = HTTPStatusMap();
  auto it = m.find(type);
  return it == m.end() ? 500 : it->second;
}
}  // namespace

std::string AppError::Text() const {
  if (!Cause) return Message;
  // The cause's message already holds the texts of its own causes, so links read as "load: dial:
  // refused".
  return Message + ": " + Cause.Message();
}

std::vector<common::Error> AppError::Causes() const {
  if (!Cause) return {};
  return {Cause};
}

int AppError::StatusCode() const {
  return StatusOf(Type);
}

ValidationErr& ValidationErr::AddField(std::string field, std::string message) {
  // An absent map must be created before it is dereferenced. Adding a field twice keeps only the
  // later message.
  if (!FieldErrors) FieldErrors.emplace();
  (*FieldErrors)[std::move(field)] = std::move(message);
  return *this;
}

common::Error ToError(AppError e) {
  return common::Error(std::make_shared<AppError>(std::move(e)));
}

common::Error ToError(ValidationErr e) {
  return common::Error(std::make_shared<ValidationErr>(std::move(e)));
}

common::Error NewInternalError(std::string message, common::Error cause) {
  AppError e;
  e.Type = ErrorTypeInternal;
  e.Message = std::move(message);
  e.Cause = std::move(cause);
  return ToError(std::move(e));
}

common::Error NewUnauthorizedError(std::string message, std::optional<boost::json::value> details) {
  AppError e;
  e.Type = ErrorTypeUnauthorized;
  e.Message = std::move(message);
  e.Details = std::move(details);
  return ToError(std::move(e));
}

common::Error NewNotFoundError(std::string_view, std::string message) {
  AppError e;
  e.Type = ErrorTypeNotFound;
  e.Message = std::move(message);
  return ToError(std::move(e));
}

common::Error NewValidationError(std::string message, std::optional<FieldErrorMap> fields) {
  AppError e;
  e.Type = ErrorTypeValidation;
  e.Message = std::move(message);
  e.FieldErrors = std::move(fields);
  return ToError(std::move(e));
}

ErrorType GetErrorType(const common::Error& err) {
  if (const auto* app = common::As<AppError>(err)) return app->Type;
  return ErrorType(ErrorTypeInternal);
}

int GetStatusCode(const common::Error& err) {
  if (const auto* app = common::As<AppError>(err)) return app->StatusCode();
  return 500;
}

// The pointer leads into the node that err shares, so it is valid only while some handle keeps
// that node alive.
const boost::json::value* GetErrorDetails(const common::Error& err) {
  const auto* app = common::As<AppError>(err);
  return app && app->Details ? &*app->Details : nullptr;
}

std::optional<FieldErrorMap> GetFieldErrors(const common::Error& err) {
  // An AppError without field errors does not end the search: a ValidationErr in the chain, for
  // example its cause, can still supply them.
  if (const auto* app = common::As<AppError>(err); app && app->FieldErrors) {
    return app->FieldErrors;
  }
  if (const auto* v = common::As<ValidationErr>(err); v && v->FieldErrors) return v->FieldErrors;
  return std::nullopt;
}

std::optional<std::pair<int, boost::json::value>> ErrorResponse(const common::Error& err) {
  if (!err) return std::nullopt;
  // Stands in when the chain holds no AppError, with the full error text as its message. It is
  // declared out here because app may point to it until the return.
  AppError fallback;
  const AppError* app = common::As<AppError>(err);
  if (!app) {
    fallback.Type = ErrorTypeInternal;
    fallback.Message = err.Message();
    fallback.Cause = err;
    app = &fallback;
  }
  boost::json::object e;
  e["type"] = app->Type;
  // For an AppError this is Message, not Text(), so the cause's text stays out of the body.
  e["message"] = app->Message;
  if (!app->RequestID.empty()) e["request_id"] = app->RequestID;
  if (!app->TraceID.empty()) e["trace_id"] = app->TraceID;
  if (app->Details) e["details"] = *app->Details;
  if (app->FieldErrors) {
    boost::json::object f;
    for (const auto& [k, v] : *app->FieldErrors) f[k] = v;
    e["field_errors"] = std::move(f);
  }
  boost::json::object body;
  body["success"] = false;
  body["error"] = std::move(e);
  return std::make_pair(app->StatusCode(), boost::json::value(std::move(body)));
}

boost::json::value SuccessResponse(boost::json::value data,
                                   std::optional<boost::json::value> metadata) {
  boost::json::object body;
  body["success"] = true;
  body["data"] = std::move(data);
  if (metadata) body["metadata"] = std::move(*metadata);
  return body;
}

}  // namespace quorvex::common::errors
