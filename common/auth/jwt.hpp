// Compact JWS tokens: decoding, RSA PKCS #1 v1.5 signature checks and the time claims.
//
// Validation is split in two so that the key lookup between the steps can wait for a key-set
// fetch: `DecodeToken` reads header, claims and signature; the caller picks the key from the
// header; `VerifyToken` checks the signature and then "exp" and "nbf".
#pragma once

#include <openssl/types.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/auth/claims.hpp"
#include "common/errors/error.hpp"

namespace quorvex::common::auth {

// The RSASSA-PKCS1-v1_5 algorithms ("RS256", "RS384", "RS512"), the only ones accepted.
enum class SigningMethod { RS256, RS384, RS512 };

// The method named by a header's "alg", or nullopt for every other value (including "none",
// "HS256", "ES256", "PS256" and a missing or non-string "alg").
std::optional<SigningMethod> RSASigningMethod(const boost::json::value& alg);

struct Token {
  boost::json::value Alg;                   // header "alg" as sent; null when absent
  std::optional<boost::json::value> KeyID;  // header "kid" as sent; nullopt when absent
  auth::Claims Claims;
  std::string Signature;             // raw signature bytes
  std::size_t SigningInputSize = 0;  // length of "header.payload" at the start of the raw token
};

// Splits `raw` into its three segments and decodes them. Every failure wraps ErrTokenMalformed.
Result<Token> DecodeToken(std::string_view raw);

// Checks the signature of `raw` (decoded into `token`) with `key`, then the time claims against
// `now` without leeway: "exp", when present, must lie after `now`; "nbf", when present, not after
// it; "iat" is not checked. Failures wrap ErrTokenSignatureInvalid or ErrTokenInvalidClaims.
Error VerifyToken(std::string_view raw, const Token& token, SigningMethod method, EVP_PKEY* key,
                  std::chrono::system_clock::time_point now);

// A JSON value in its plain text form: strings without quotes, null as "<nil>", others as JSON.
std::string FormatValue(const boost::json::value& v);

}  // namespace quorvex::common::auth
