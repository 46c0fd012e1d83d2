// The identity provider's key-set document and the conversion of its RSA keys.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.hpp"

namespace quorvex::common::auth {

// An RSA public key. Shared by reference count: the key cache and every verification in flight
// hold the same EVP_PKEY, which OpenSSL allows to be used from several threads at once.
using RSAPublicKey = std::shared_ptr<EVP_PKEY>;

// One key of the set ("use" and "alg" are kept but not looked at).
struct JWK {
  std::string KeyType;    // "kty"
  std::string Use;        // "use"
  std::string KeyID;      // "kid"
  std::string Algorithm;  // "alg"
  std::string N;          // "n": modulus, base64url
  std::string E;          // "e": exponent, base64url
};

struct JWKS {
  std::vector<JWK> Keys;  // "keys"
};

// Decodes a key-set document. Members of the wrong JSON type are errors, unknown ones ignored.
Result<JWKS> ParseJWKS(std::string_view body);

// The RSA public key of `jwk`: the modulus is the big-endian unsigned integer of "n", the
// exponent the big-endian unsigned integer of "e", which must fit a 64-bit machine integer.
Result<RSAPublicKey> RSAPublicKeyFromJWK(const JWK& jwk);

// The text of OpenSSL's most recent error on this thread (the queue is emptied).
std::string OpenSSLErrorText();

}  // namespace quorvex::common::auth
