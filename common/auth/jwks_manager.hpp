// The cache of the identity provider's signing keys, by key ID.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/auth/jwks.hpp"
#include "common/auth/key_set_fetcher.hpp"
#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::auth {

// Every key lives `cacheTTL` from the fetch that brought it. A miss (unknown or expired key ID)
// refetches the whole set; one refresh runs at a time and a waiting refresh first looks again,
// so concurrent misses for the same key cause one fetch. Keys that left the set stay usable until
// they expire. Lock order: the refresh lock before the cache lock; the fetch holds only the
// refresh lock.
//
// Misses refetch at most once per `refetchInterval` (never longer than `cacheTTL`): within it, a
// key that is still missing was not in the set just fetched, so the miss is answered from that
// fetch ("key with ID ... not found in JWKS", or the fetch's error) without waiting for the lock.
// Tokens with made-up key IDs therefore cannot hammer the identity provider or queue real key
// rotations behind them; a rotated key is picked up by the first miss after the interval. A fetch
// does not follow its caller's cancellation (only the time limits), so that every fetch counts.
class JWKSManager {
 public:
  using Clock = std::chrono::steady_clock;

  JWKSManager(std::string jwksURI, Nanos cacheTTL, Nanos fetchTimeout,
              std::shared_ptr<KeySetFetcher> fetcher, Nanos refetchInterval = kRefetchInterval);

  static constexpr Nanos kRefetchInterval = std::chrono::seconds(5);

  // The key with ID `kid`: cached while it lives, otherwise from a fresh fetch of the set.
  boost::asio::awaitable<Result<RSAPublicKey>> PublicKey(Context ctx, std::string kid);
  // The live cached key with ID `kid`, or null: one look-up under the read lock, no I/O.
  RSAPublicKey CachedKey(std::string_view kid) const;

  // Drops the entries whose lifetime is over.
  void CleanupExpiredKeys();
  // Drops every entry; the next miss fetches at once.
  void ClearCache();
  std::size_t CacheSize() const;

  const std::string& JWKSURI() const { return jwksURI_; }
  Nanos FetchTimeout() const { return fetchTimeout_; }

 private:
  struct cachedKey {
    RSAPublicKey Key;
    Clock::time_point ExpiresAt;
    std::string KeyID;
  };

  boost::asio::awaitable<Result<RSAPublicKey>> fetchAndCacheKey(Context ctx, std::string kid);
  boost::asio::awaitable<Result<JWKS>> fetchJWKS(Context ctx);
  // The answer to a miss from the last fetch, while that fetch is recent enough to stand.
  std::optional<Error> recentMiss(std::string_view kid) const;

  const std::string jwksURI_;
  const Nanos cacheTTL_;
  const Nanos fetchTimeout_;
  const std::shared_ptr<KeySetFetcher> fetcher_;
  const Nanos refetchInterval_;

  mutable std::shared_mutex cacheMutex_;
  std::map<std::string, cachedKey, std::less<>> cache_;
  // When the last fetch ended and its error (empty after success); under cacheMutex_.
  std::optional<Clock::time_point> lastFetch_;
  Error lastFetchError_;
  runtime::AsyncMutex refreshMutex_;
};

// The HTTP timeout of key-set fetches: 60 seconds, except for a cache lifetime strictly between
// 0 and 60 seconds, where it is half of that lifetime but at least 10 seconds.
Nanos JWKSFetchTimeout(Nanos cacheTTL);

// The key cache of the provider at `issuer`: its set is at issuer +
// "/protocol/openid-connect/certs".
std::shared_ptr<JWKSManager> NewJWKSManager(const std::string& issuer, Nanos cacheTTL,
                                            const KeySetFetcherFactory& makeFetcher,
                                            Nanos refetchInterval = JWKSManager::kRefetchInterval);

}  // namespace quorvex::common::auth
