/*
 * Defines the shared error values that token validation wraps with context. As namespace-scope
 * objects they have no fixed initialisation order against other source files, so static
 * initialisers elsewhere should not rely on them.
 */
#include "common/auth/errors.hpp"

namespace quorvex::common::auth {

const Error ErrIDPConfig = NewError("IDP configuration error");
const Error ErrIDPTokenInvalid = NewError("IDP token is invalid");
const Error ErrNoClaimsInContext = NewError("no claims found in context");
const Error ErrNoUserInContext = NewError("no user found in context");

const Error ErrTokenMalformed = NewError("token is malformed");
const Error ErrTokenUnverifiable = NewError("token is unverifiable");
const Error ErrTokenSignatureInvalid = NewError("token signature is invalid");
const Error ErrTokenInvalidClaims = NewError("token has invalid claims");
const Error ErrTokenExpired = NewError("token is expired");
const Error ErrTokenNotValidYet = NewError("token is not valid yet");

}  // namespace quorvex::common::auth
