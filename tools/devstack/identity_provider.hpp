// The identity provider stand-in: an OpenID Connect issuer with two generated RSA keys, its key
// set and configuration document, and a token endpoint that mints signed tokens for the claims
// it is given.
//
// Routes, under the path of the issuer URL (P):
//   GET  P/protocol/openid-connect/certs         the key set (both keys)
//   GET  P/.well-known/openid-configuration      the OpenID configuration document
//   POST P/protocol/openid-connect/token         mints a token from a JSON claims body (below)
//   GET  P/devstack/signing-key                  {"kid": signing key, "keys": [both key IDs]}
//   POST P/devstack/signing-key {"kid"|"index"}  chooses the key that signs from now on
//
// Minting: the body's members become the token's claims as given (no type conversion, so tests
// can also make tokens with odd claim types), with these rules:
//   "sub"   required, a non-empty string;
//   "iss"   refused: the issuer is fixed;
//   "aud", "azp"  default to the configured client id;
//   "exp"   absolute seconds; null leaves the token without "exp";
//   "ttl"   seconds from now (negative for an expired token), instead of "exp"; without either
//           the default lifetime applies;
//   "iat", "jti"  default to now and a random id;
//   "kid"   signs with that key instead of the current signing key (not a claim).
// The answer is {"access_token", "token_type": "Bearer", "expires_in"} like an OAuth token
// answer. Form-encoded OAuth grant requests are answered "unsupported_grant_type": this provider
// has no users or clients, it only mints what it is asked for. It serves tests and local runs on
// loopback and must never face a network.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/duration.hpp"
#include "tools/devstack/signing_key.hpp"

namespace quorvex::devstack {

struct IdentityProviderOptions {
  // The issuer URL written into every token ("iss"); the routes live under its path.
  std::string Issuer;
  // The default audience and authorised party of minted tokens.
  std::string ClientID = "quorvex-proxy";
  // Lifetime of a minted token that names neither "exp" nor "ttl".
  common::Nanos DefaultTTL = std::chrono::hours(1);
  // RSA key size; tests may take smaller keys to start faster.
  int KeyBits = 2048;
};

struct MintedToken {
  std::string AccessToken;
  // Seconds until "exp"; nullopt for a token without "exp".
  std::optional<std::int64_t> ExpiresIn;
};

class IdentityProvider {
 public:
  // Generates the two keys; the first signs until another is chosen.
  static common::Result<std::unique_ptr<IdentityProvider>> New(IdentityProviderOptions options,
                                                               common::logger::Logger logger);

  void RegisterRoutes(common::http::Router& router);

  const std::string& Issuer() const { return options_.Issuer; }
  // issuer + "/protocol/openid-connect/certs" and the token endpoint.
  std::string KeySetURL() const;
  std::string TokenURL() const;

  boost::json::object KeySet() const;
  boost::json::object Configuration() const;

  // A token for the claims of a mint request (see above); the error text tells the caller what
  // is wrong with the request.
  common::Result<MintedToken> Mint(const boost::json::object& request) const;

  // `claims` exactly as given, signed with the key `kid` (the current signing key when empty): for
  // in-process tests that need tokens the token endpoint refuses to make (another issuer, ...).
  common::Result<std::string> SignClaims(const boost::json::object& claims,
                                         std::string_view kid = {}) const;

  std::vector<std::string> KeyIDs() const;
  std::string SigningKeyID() const;
  // Chooses the signing key by its ID; an error for an unknown ID.
  common::Error UseSigningKey(std::string_view kid);

 private:
  IdentityProvider(IdentityProviderOptions options, std::vector<SigningKey> keys,
                   common::logger::Logger logger);
  const SigningKey* FindKey(std::string_view kid) const;

  IdentityProviderOptions options_;
  std::vector<SigningKey> keys_;
  std::atomic<std::size_t> signing_{0};
  common::logger::Logger logger_;
};

}  // namespace quorvex::devstack
