#include "common/auth/jwks_manager.hpp"

#include <boost/url/parse.hpp>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvex::common::auth {

namespace asio = boost::asio;

JWKSManager::JWKSManager(std::string jwksURI, Nanos cacheTTL, Nanos fetchTimeout,
                         std::shared_ptr<KeySetFetcher> fetcher, Nanos refetchInterval)
    : jwksURI_(std::move(jwksURI)),
      cacheTTL_(cacheTTL),
      fetchTimeout_(fetchTimeout),
      fetcher_(std::move(fetcher)),
      // Keys must be able to live on: an interval over the lifetime would hold back the refetch
      // of expired keys.
      refetchInterval_(cacheTTL > Nanos::zero() ? std::min(refetchInterval, cacheTTL)
                                                : refetchInterval) {}

RSAPublicKey JWKSManager::CachedKey(std::string_view kid) const {
  std::shared_lock lk(cacheMutex_);
  auto it = cache_.find(kid);
  if (it == cache_.end() || !(Clock::now() < it->second.ExpiresAt)) return nullptr;
  return it->second.Key;
}

std::optional<Error> JWKSManager::recentMiss(std::string_view kid) const {
  std::shared_lock lk(cacheMutex_);
  if (!lastFetch_ || Clock::now() - *lastFetch_ >= refetchInterval_) return std::nullopt;
  if (lastFetchError_) return Errorf("failed to fetch JWKS: {}", lastFetchError_);
  return Errorf("key with ID {} not found in JWKS", kid);
}

asio::awaitable<Result<RSAPublicKey>> JWKSManager::PublicKey(Context ctx, std::string kid) {
  if (auto key = CachedKey(kid)) co_return key;
  if (auto miss = recentMiss(kid)) co_return *miss;
  co_return co_await fetchAndCacheKey(std::move(ctx), std::move(kid));
}

asio::awaitable<Result<RSAPublicKey>> JWKSManager::fetchAndCacheKey(Context ctx, std::string kid) {
  auto refresh = co_await refreshMutex_.Lock();
  // Another refresh may have brought the key, or settled that it is missing, while this one
  // waited.
  if (auto key = CachedKey(kid)) co_return key;
  if (auto miss = recentMiss(kid)) co_return *miss;

  // The fetch serves every miss, not only its caller's: a client that leaves does not cut it
  // short (its deadline, which no client sets, still bounds it). A fetch cut short would not
  // count against the refetch interval, so clients that send a made-up key ID and disconnect at
  // once could make the proxy fetch the key set without end.
  Context fetchCtx = ctx.WithoutCancel();
  if (auto deadline = ctx.Deadline()) fetchCtx = fetchCtx.WithDeadline(*deadline);
  auto set = co_await fetchJWKS(fetchCtx);
  if (!set) {
    // A fetch that ran out of its caller's time says nothing about the provider.
    if (!fetchCtx.Err()) {
      std::unique_lock lk(cacheMutex_);
      lastFetch_ = Clock::now();
      lastFetchError_ = set.error();
    }
    co_return Errorf("failed to fetch JWKS: {}", set.error());
  }

  // Keys are converted before the write lock is taken; keys of other types and keys that do not
  // convert are skipped.
  std::vector<std::pair<std::string, RSAPublicKey>> keys;
  for (const auto& jwk : set->Keys) {
    if (jwk.KeyType != "RSA") continue;
    auto key = RSAPublicKeyFromJWK(jwk);
    if (key) keys.emplace_back(jwk.KeyID, std::move(*key));
  }
  RSAPublicKey found;
  {
    std::unique_lock lk(cacheMutex_);
    auto expiresAt = Clock::now() + cacheTTL_;
    for (auto& [id, key] : keys) {
      if (id == kid) found = key;
      cache_.insert_or_assign(id, cachedKey{std::move(key), expiresAt, id});
    }
    // The fetch counts together with its keys: counted before them, a lookup in between (which
    // takes no refresh lock) would answer "not found" from a set that holds the key.
    lastFetch_ = Clock::now();
    lastFetchError_ = Error();
  }
  if (!found) co_return Errorf("key with ID {} not found in JWKS", kid);
  co_return found;
}

asio::awaitable<Result<JWKS>> JWKSManager::fetchJWKS(Context ctx) {
  auto url = boost::urls::parse_uri(jwksURI_);
  if (!url) co_return Errorf("failed to create request: {}", NewError(url.error().message()));
  http::Headers headers;
  headers.Set("Accept", "application/json");
  headers.Set("User-Agent", "quorvex-tools/1.0");

  auto answer =
      co_await fetcher_->Get(ctx.WithTimeout(fetchTimeout_), jwksURI_, std::move(headers));
  if (!answer) co_return Errorf("failed to fetch JWKS: {}", answer.error());
  if (answer->Status != 200) co_return Errorf("JWKS endpoint returned status {}", answer->Status);
  if (answer->ReadError) co_return Errorf("failed to read JWKS response: {}", answer->ReadError);
  auto set = ParseJWKS(answer->Body);
  if (!set) co_return Errorf("failed to parse JWKS: {}", set.error());
  co_return std::move(*set);
}

void JWKSManager::CleanupExpiredKeys() {
  std::unique_lock lk(cacheMutex_);
  auto now = Clock::now();
  std::erase_if(cache_, [&](const auto& e) { return e.second.ExpiresAt < now; });
}

void JWKSManager::ClearCache() {
  std::unique_lock lk(cacheMutex_);
  cache_.clear();
  lastFetch_.reset();
}

std::size_t JWKSManager::CacheSize() const {
  std::shared_lock lk(cacheMutex_);
  return cache_.size();
}

Nanos JWKSFetchTimeout(Nanos cacheTTL) {
  using namespace std::chrono_literals;
  if (cacheTTL > 0s && cacheTTL < 60s) return std::max<Nanos>(cacheTTL / 2, 10s);
  return 60s;
}

std::shared_ptr<JWKSManager> NewJWKSManager(const std::string& issuer, Nanos cacheTTL,
                                            const KeySetFetcherFactory& makeFetcher,
                                            Nanos refetchInterval) {
  auto timeout = JWKSFetchTimeout(cacheTTL);
  return std::make_shared<JWKSManager>(issuer + "/protocol/openid-connect/certs", cacheTTL, timeout,
                                       makeFetcher(timeout), refetchInterval);
}

}  // namespace quorvex::common::auth
