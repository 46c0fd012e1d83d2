// An RSA key pair of the identity provider stand-in: signs RS256 tokens and publishes its public
// half as a key-set entry.
#pragma once

#include <openssl/types.h>

#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.hpp"

namespace quorvex::devstack {

class SigningKey {
 public:
  // A fresh key pair of `bits` bits published under the key ID `kid`.
  static common::Result<SigningKey> Generate(std::string kid, int bits = 2048);

  const std::string& KeyID() const { return kid_; }
  // {"kty": "RSA", "use": "sig", "alg": "RS256", "kid", "n", "e"}, numbers in base64url.
  boost::json::object JWK() const;
  // A compact RS256 token of `claims`, its header naming this key ("alg", "typ", "kid").
  common::Result<std::string> SignToken(const boost::json::object& claims) const;

 private:
  SigningKey(std::string kid, std::shared_ptr<EVP_PKEY> key);

  std::string kid_;
  // EVP_PKEY is safe to sign with from several threads at once.
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace quorvex::devstack
