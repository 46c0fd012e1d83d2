// Error values of token validation. They are wrapped, never replaced, so that callers can still
// recognise them with `Is` through any number of context messages.
#pragma once

#include "common/errors/error.hpp"

namespace quorvex::common::auth {

// "IDP configuration error"
extern const Error ErrIDPConfig;
// "IDP token is invalid"
extern const Error ErrIDPTokenInvalid;
// "no claims found in context"
extern const Error ErrNoClaimsInContext;
// "no user found in context"
extern const Error ErrNoUserInContext;

// Failures of the token parser itself; each message of the parser wraps one of these.
// "token is malformed"
extern const Error ErrTokenMalformed;
// "token is unverifiable": the signing key could not be found.
extern const Error ErrTokenUnverifiable;
// "token signature is invalid"
extern const Error ErrTokenSignatureInvalid;
// "token has invalid claims"
extern const Error ErrTokenInvalidClaims;
// "token is expired"
extern const Error ErrTokenExpired;
// "token is not valid yet"
extern const Error ErrTokenNotValidYet;

}  // namespace quorvex::common::auth
