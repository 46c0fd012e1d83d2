// The OpenID Connect identity provider: its settings, and the token validator built from them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/auth/claims.hpp"
#include "common/auth/jwks_manager.hpp"
#include "common/auth/jwt.hpp"
#include "common/auth/key_set_fetcher.hpp"
#include "common/auth/provider.hpp"
#include "common/auth/verified_token_cache.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::auth {

// As a settings record only the public fields are filled (auth.* of the configuration). A
// validator built by `NewAuthProvider` keeps `Name`, `Issuer`, `Audience` and its key cache; the
// other settings are left empty there.
class IDP : public Provider {
 public:
  std::string Name;
  std::string Issuer;
  std::vector<std::string> Audience;
  Nanos CacheTTL{0};
  std::string ServerURL;
  std::string ClientID;
  std::string ClientSecret;
  bool IsDebug = false;
  // Shortest time between two key-set fetches for key IDs the cache does not hold.
  Nanos KeyRefetchInterval = JWKSManager::kRefetchInterval;
  // Tokens remembered once verified (0: none), and for how long at most.
  std::size_t TokenCacheSize = VerifiedTokenCache::Options{}.MaxEntries;
  Nanos TokenCacheTTL = VerifiedTokenCache::Options{}.MaxAge;

  std::vector<std::string> GetAudience() const override { return Audience; }
  std::string GetIssuer() const override { return Issuer; }
  std::string GetName() const override { return Name; }

  // Verifies signature and time claims, then issuer (exact match) and audience: some configured
  // audience is listed in "aud", or "azp" is a configured audience. A token that passed is
  // remembered (see VerifiedTokenCache): its next validations check only its times and its key.
  boost::asio::awaitable<Result<Claims>> ValidateToken(Context ctx,
                                                       std::string token) const override;

  boost::asio::awaitable<Result<RSAPublicKey>> PublicKey(Context ctx, std::string kid) const;
  // The key-set URL; empty on a settings record.
  std::string JWKSURI() const;
  void ClearCache() const;
  std::size_t CacheSize() const;
  // The number of remembered tokens.
  std::size_t VerifiedTokens() const;

 private:
  friend Result<std::shared_ptr<Provider>> NewAuthProvider(const IDP&, const KeySetFetcherFactory&);

  std::shared_ptr<JWKSManager> jwksManager_;
  std::shared_ptr<VerifiedTokenCache> verified_;
};

// The validator for `settings`. The issuer and at least one audience are required (errors wrap
// ErrIDPConfig). `makeFetcher` builds the HTTP access of the key cache for the chosen timeout.
Result<std::shared_ptr<Provider>> NewAuthProvider(const IDP& settings,
                                                  const KeySetFetcherFactory& makeFetcher);

// The claims of a decoded token, with "preferred_username" standing in for a missing "username"
// and "sub" for a missing "user_id".
Claims ParseClaims(Token token);

}  // namespace quorvex::common::auth
