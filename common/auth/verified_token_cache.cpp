/*
 * Remembers verified tokens in shards, each pairing a list in order of use with a hash index into
 * that list. A caller computes the digest once with DigestOf and passes it to Find and, after a
 * miss and a full check, to Insert. Both structures of a shard change together under its lock, so
 * that each index iterator points at a live list entry.
 */
#include "common/auth/verified_token_cache.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvex::common::auth {

namespace {

constexpr std::size_t kShards = 16;

}  // namespace

// The limit is rounded up per shard: 10000 entries give 625 each, and 100 give 7 each, so up to
// 112 in all. Zero stays zero, which Find and Insert take as switched off.
VerifiedTokenCache::VerifiedTokenCache(Options options)
    : perShard_((options.MaxEntries + kShards - 1) / kShards),
      maxAge_(options.MaxAge),
      shards_(kShards) {}

VerifiedTokenCache::Digest VerifiedTokenCache::DigestOf(std::string_view token) {
  // The algorithm is fetched once and each thread keeps its context: a lookup by name on every
  // digest (what the one-shot SHA256() does) costs more than hashing a token.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                                 EVP_MD_CTX_free);
  Digest d;
  unsigned int size = 0;
  if (!sha256 || !ctx || !EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) ||
      !EVP_DigestUpdate(ctx.get(), token.data(), token.size()) ||
      !EVP_DigestFinal_ex(ctx.get(), d.data(), &size)) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return d;
}

// The leading bytes of a SHA-256 digest are already evenly spread, so they serve as the hash
// without further mixing.
std::size_t VerifiedTokenCache::DigestHash::operator()(const Digest& d) const {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

VerifiedTokenCache::Shard& VerifiedTokenCache::ShardOf(const Digest& digest) {
  // Other bytes than the ones the shard's own map hashes.
  return shards_[digest[31] % kShards];
}

std::shared_ptr<const Claims> VerifiedTokenCache::Find(const Digest& digest, Clock::time_point now,
                                                       const KeyLookup& currentKey) {
  if (perShard_ == 0) return nullptr;
  auto& shard = ShardOf(digest);
  std::lock_guard lock(shard.mu);
  auto at = shard.index.find(digest);
  if (at == shard.index.end()) return nullptr;
  auto entry = at->second;
  const auto& c = *entry->claims;
  const bool inTime = now < entry->expiresAt && (!c.NotBefore || !(now < *c.NotBefore));
  // The lookup runs while the shard is locked, so it must not call back into this cache.
  if (!inTime || currentKey(entry->kid) != entry->key) {
    shard.order.erase(entry);
    shard.index.erase(at);
    return nullptr;
  }
  // Splicing relinks the node without invalidating iterators, so the index needs no update.
  shard.order.splice(shard.order.begin(), shard.order, entry);
  return entry->claims;
}

void VerifiedTokenCache::Insert(const Digest& digest, Claims claims, std::string kid,
                                RSAPublicKey key, Clock::time_point now) {
  if (perShard_ == 0) return;
  auto expiresAt = now + std::chrono::duration_cast<Clock::duration>(maxAge_);
  if (claims.ExpiresAt) {
    expiresAt =
        std::min(expiresAt, std::chrono::time_point_cast<Clock::duration>(*claims.ExpiresAt));
  }
  // Covers a token already at its expiry as well as a MaxAge of zero.
  if (!(now < expiresAt)) return;
  auto stored = std::make_shared<const Claims>(std::move(claims));
  auto& shard = ShardOf(digest);
  std::lock_guard lock(shard.mu);
  // Two threads can miss on the same token and both insert it; the later one replaces the earlier
  // entry.
  if (auto at = shard.index.find(digest); at != shard.index.end()) {
    shard.order.erase(at->second);
    shard.index.erase(at);
  }
  shard.order.push_front(
      Entry{digest, std::move(stored), std::move(kid), std::move(key), expiresAt});
  shard.index.emplace(digest, shard.order.begin());
  if (shard.order.size() > perShard_) {
    // The index entry goes first, because its key is read from the list node that pop_back
    // destroys.
    shard.index.erase(shard.order.back().digest);
    shard.order.pop_back();
  }
}

// Shards are locked one after another, so under concurrent use the sum may match no single moment.
// Expired entries count until they are looked up or evicted.
std::size_t VerifiedTokenCache::Size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.order.size();
  }
  return n;
}

}  // namespace quorvex::common::auth
