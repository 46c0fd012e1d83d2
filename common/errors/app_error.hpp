// Typed application errors and the REST error envelope.
//
// REST answers fail as {"success": false, "error": {"type", "message", ...}} with the HTTP status
// taken from the error's type. The look-ups below search the whole chain of wrapped errors, so an
// application error keeps its type and status however many contexts were added around it.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/error.hpp"

namespace quorvex::common::errors {

using ErrorType = std::string;
using FieldErrorMap = std::map<std::string, std::string>;

inline constexpr std::string_view ErrorTypeValidation = "validation_error";
inline constexpr std::string_view ErrorTypeUnauthorized = "unauthorized";
inline constexpr std::string_view ErrorTypeForbidden = "forbidden";
inline constexpr std::string_view ErrorTypeNotFound = "not_found";
inline constexpr std::string_view ErrorTypeConflict = "conflict";
inline constexpr std::string_view ErrorTypeInternal = "internal_error";
inline constexpr std::string_view ErrorTypeProtocol = "protocol_error";
inline constexpr std::string_view ErrorTypeTimeout = "timeout";
inline constexpr std::string_view ErrorTypeServiceUnavailable = "service_unavailable";

// Status of each error type; a type that is not listed answers 500.
const std::map<std::string, int, std::less<>>& HTTPStatusMap();

class AppError : public ErrorNode {
 public:
  ErrorType Type;
  std::string Message;
  std::optional<boost::json::value> Details;
  std::optional<FieldErrorMap> FieldErrors;
  common::Error Cause;
  std::string RequestID;
  std::string TraceID;

  // The message, or "message: cause" when there is a cause.
  std::string Text() const override;
  std::vector<common::Error> Causes() const override;
  int StatusCode() const;
};

// An error carrying per-field validation messages.
class ValidationErr : public ErrorNode {
 public:
  std::string Message;
  std::optional<FieldErrorMap> FieldErrors;

  std::string Text() const override { return Message; }
  const std::optional<FieldErrorMap>& Errors() const { return FieldErrors; }
  // Sets one field's message (creating the map when absent); chainable.
  ValidationErr& AddField(std::string field, std::string message);
};

// Wraps a typed error node into an `Error` handle.
common::Error ToError(AppError e);
common::Error ToError(ValidationErr e);

common::Error NewInternalError(std::string message, common::Error cause);
common::Error NewUnauthorizedError(std::string message,
                                   std::optional<boost::json::value> details = std::nullopt);
common::Error NewNotFoundError(std::string_view resource, std::string message);
common::Error NewValidationError(std::string message, std::optional<FieldErrorMap> fields);

// "internal_error" when the chain holds no application error.
ErrorType GetErrorType(const common::Error& err);
// 500 for no error, no application error or an unlisted type.
int GetStatusCode(const common::Error& err);
const boost::json::value* GetErrorDetails(const common::Error& err);
// The application error's field errors, else those of the first validation error.
std::optional<FieldErrorMap> GetFieldErrors(const common::Error& err);

// The status and body of a failed REST answer; nullopt for no error.
std::optional<std::pair<int, boost::json::value>> ErrorResponse(const common::Error& err);
// {"success": true, "data": data} plus "metadata" when given.
boost::json::value SuccessResponse(boost::json::value data,
                                   std::optional<boost::json::value> metadata = std::nullopt);

// Writes the REST error envelope through anything with JSON(status, value).
template <class Responder>
void RespondError(Responder& r, const common::Error& err) {
  if (auto resp = ErrorResponse(err)) r.JSON(resp->first, resp->second);
}

template <class Responder>
void RespondJSON(Responder& r, int status, boost::json::value data,
                 std::optional<boost::json::value> metadata = std::nullopt) {
  r.JSON(status, SuccessResponse(std::move(data), std::move(metadata)));
}

}  // namespace quorvex::common::errors
