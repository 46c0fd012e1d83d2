#include "common/auth/idp.hpp"

#include <algorithm>

#include "common/auth/errors.hpp"

namespace quorvex::common::auth {

namespace asio = boost::asio;

// Builds an identity-provider validator from a settings record and checks tokens with it.
// ValidateToken first asks the cache of verified tokens; on a miss it decodes the token, finds its
// signing key, verifies it, and only then compares issuer and audience. Both caches are pointers
// that stay null on a plain settings record, so the methods test them before use. A token is
// remembered only after it has passed all these checks.
Result<std::shared_ptr<Provider>> NewAuthProvider(const IDP& settings,
                                                  const KeySetFetcherFactory& makeFetcher) {
  if (settings.Issuer.empty()) return Errorf("{}: issuer is required", ErrIDPConfig);
  if (settings.Audience.empty()) {
    return Errorf("{}: at least one audience is required", ErrIDPConfig);
  }
  auto idp = std::make_shared<IDP>();
  idp->Name = settings.Name;
  idp->Issuer = settings.Issuer;
  idp->Audience = settings.Audience;
  idp->jwksManager_ =
      NewJWKSManager(settings.Issuer, settings.CacheTTL, makeFetcher, settings.KeyRefetchInterval);
  // A zero in either setting leaves verified_ null, and every token then takes the full path.
  if (settings.TokenCacheSize > 0 && settings.TokenCacheTTL > Nanos::zero()) {
    idp->verified_ = std::make_shared<VerifiedTokenCache>(
        VerifiedTokenCache::Options{settings.TokenCacheSize, settings.TokenCacheTTL});
  }
  return std::shared_ptr<Provider>(std::move(idp));
}

Claims ParseClaims(Token token) {
  Claims c = std::move(token.Claims);
  if (c.Username.empty() && !c.PreferredUsername.empty()) c.Username = c.PreferredUsername;
  if (c.UserID.empty() && !c.Subject.empty()) c.UserID = c.Subject;
  return c;
}

namespace {

// The key ID of a token whose algorithm is accepted, or why no key can be looked up for it.
Result<std::string_view> KeyIDOf(const Token& token) {
  // Tested before the key ID: once this function succeeds, the signing method is known to exist,
  // which ValidateToken relies on when it dereferences it.
  if (!RSASigningMethod(token.Alg)) {
    return Errorf("unexpected signing method: {}", FormatValue(token.Alg));
  }
  if (!token.KeyID) return NewError("token missing key ID (kid) in header");
  auto* kid = token.KeyID->if_string();
  if (!kid) return NewError("key ID (kid) is not a string");
  return std::string_view(kid->data(), kid->size());
}

Error NoKeyCache() {
  return Errorf("{}: the validator has no key cache", ErrIDPConfig);
}

}  // namespace

asio::awaitable<Result<Claims>> IDP::ValidateToken(Context ctx, std::string raw) const {
  // One clock reading serves the whole validation, so time spent waiting for the key set does not
  // shift the time checks.
  const auto now = std::chrono::system_clock::now();
  VerifiedTokenCache::Digest digest;
  if (verified_ && jwksManager_) {
    digest = VerifiedTokenCache::DigestOf(raw);
    // The callback yields the live key, or null once it has expired or ClearCache dropped it,
    // which ties remembered tokens to the key cache.
    auto known = verified_->Find(
        digest, now, [this](std::string_view kid) { return jwksManager_->CachedKey(kid); });
    if (known) co_return *known;
  }

  auto token = DecodeToken(raw);
  if (!token) co_return Errorf("failed to parse token: {}", token.error());

  // The hit path stays synchronous: only a cache miss waits for the key set.
  RSAPublicKey key;
  auto kid = KeyIDOf(*token);
  // Empty when a key ID was found. A missing key cache or a failed fetch fills it below, so one
  // test covers all three failures.
  Error keyErr = kid.error();
  if (kid && !jwksManager_) {
    keyErr = Errorf("failed to get public key: {}", NoKeyCache());
  } else if (kid && !(key = jwksManager_->CachedKey(*kid))) {
    auto fetched = co_await jwksManager_->PublicKey(ctx, std::string(*kid));
    if (fetched) {
      key = std::move(*fetched);
    } else {
      keyErr = Errorf("failed to get public key: {}", fetched.error());
    }
  }
  if (keyErr) {
    co_return Errorf("failed to parse token: {}",
                     Errorf("{}: error while executing keyfunc: {}", ErrTokenUnverifiable, keyErr));
  }
  if (auto err = VerifyToken(raw, *token, *RSASigningMethod(token->Alg), key.get(), now)) {
    co_return Errorf("failed to parse token: {}", err);
  }

  // The key ID points into the token, which the claims are taken from.
  std::string keyID(*kid);
  Claims claims = ParseClaims(std::move(*token));
  if (claims.Issuer != Issuer) {
    co_return Errorf("{}: invalid issuer, expected {} got {}", ErrIDPTokenInvalid, Issuer,
                     claims.Issuer);
  }
  // One exact match is enough: with "api" and "web" configured, a token listing "web" and "mobile"
  // passes.
  bool audienceOK = std::any_of(Audience.begin(), Audience.end(), [&](const std::string& a) {
    return std::find(claims.Audience.begin(), claims.Audience.end(), a) != claims.Audience.end();
  });
  if (!audienceOK && !claims.AuthorizedParty.empty()) {
    audienceOK =
        std::find(Audience.begin(), Audience.end(), claims.AuthorizedParty) != Audience.end();
  }
  if (!audienceOK) co_return Errorf("{}: invalid audience", ErrIDPTokenInvalid);
  // The digest is set by now: it is skipped only without a key cache, and that case has already
  // returned with an error.
  if (verified_) verified_->Insert(digest, claims, std::move(keyID), std::move(key), now);
  co_return claims;
}

asio::awaitable<Result<RSAPublicKey>> IDP::PublicKey(Context ctx, std::string kid) const {
  if (!jwksManager_) co_return NoKeyCache();
  co_return co_await jwksManager_->PublicKey(std::move(ctx), std::move(kid));
}

std::string IDP::JWKSURI() const {
  return jwksManager_ ? jwksManager_->JWKSURI() : std::string();
}

// Drops signing keys only. Remembered tokens stay in verified_, but their key look-ups give null
// until a fetch brings the key back.
void IDP::ClearCache() const {
  if (jwksManager_) jwksManager_->ClearCache();
}

std::size_t IDP::CacheSize() const {
  return jwksManager_ ? jwksManager_->CacheSize() : 0;
}

std::size_t IDP::VerifiedTokens() const {
  return verified_ ? verified_->Size() : 0;
}

}  // namespace quorvex::common::auth
