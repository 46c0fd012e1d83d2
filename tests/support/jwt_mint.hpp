// Test-time keys and tokens: RSA key pairs, signed compact tokens of every algorithm the
// validator must accept or refuse, and key-set documents that publish the public halves.
#pragma once

#include <openssl/types.h>

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::testing {

class RsaTestKey {
 public:
  // A fresh key pair. Generation takes a noticeable time; prefer `Shared`.
  explicit RsaTestKey(int bits = 2048);
  // Process-wide key number `index` (2048 bits), generated on first use.
  static const RsaTestKey& Shared(int index = 0);

  EVP_PKEY* Get() const { return key_.get(); }
  // The public half as a key-set entry: "kty" "RSA", "kid", "use" "sig", "alg" "RS256", "n", "e".
  boost::json::object JWK(std::string_view kid) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

enum class TokenAlg { RS256, RS384, RS512, PS256, ES256, HS256, None };

std::string_view AlgName(TokenAlg alg);

// A compact token. The header holds "alg" (the algorithm's name), "typ" "JWT" and the members of
// `header`; an "alg" member of `header` replaces the name, and a null one removes "alg". RS* and
// PS256 sign with `key`; ES256 with a process-wide P-256 key; HS256 with the secret "test-secret";
// None leaves the signature empty.
std::string MintToken(TokenAlg alg, const RsaTestKey& key, const boost::json::object& header,
                      const boost::json::object& claims);

// {"keys": [...]} with the given entries, as JSON text.
std::string KeySetDocument(const std::vector<boost::json::object>& keys);

// Seconds since the Unix epoch, `offset` seconds from now.
long long UnixIn(long long offsetSeconds);

}  // namespace quorvex::testing
