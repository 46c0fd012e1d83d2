/*
 * Checks a bounded cache that maps the digest of a token's text to its already verified claims.
 * Insert records the claims with the key ID, the key and the time of verification; Find returns
 * them only if the times still hold and a callback, asked for the key now under that ID, returns
 * the same key object. Time is passed in as an offset from a fixed start, so expiry is tested
 * without waiting.
 */
#include "common/auth/verified_token_cache.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace quorvex::common::auth {
namespace {

using namespace std::chrono_literals;
using Cache = VerifiedTokenCache;
using Clock = Cache::Clock;

const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

// The cache compares keys by identity; an empty key object is one.
RSAPublicKey Key() {
  return RSAPublicKey(EVP_PKEY_new(), EVP_PKEY_free);
}

// The offsets are relative to kT0, so 60s means an expiry one minute after insertion and a
// negative value one in the past. Without an offset the claim stays absent.
Claims ClaimsOf(std::string user, std::optional<Clock::duration> exp = std::nullopt,
                std::optional<Clock::duration> nbf = std::nullopt) {
  Claims c;
  c.UserID = std::move(user);
  if (exp) c.ExpiresAt = NumericDate(kT0 + *exp);
  if (nbf) c.NotBefore = NumericDate(kT0 + *nbf);
  return c;
}

// Digests that all fall into one shard, so that its least-recently-used bound shows.
Cache::Digest SameShard(unsigned char n) {
  // Only the first byte varies, which keeps the digests distinct while the bytes that pick the
  // shard stay equal.
  Cache::Digest d{};
  d[0] = n;
  return d;
}

TEST(VerifiedTokenCache, DigestIsTheSHA256OfTheText) {
  auto d = Cache::DigestOf("abc");
  // The first two and the last byte of the well-known SHA-256 result for "abc" are enough to catch
  // another hash or a reversed byte order.
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[1], 0x78);
  EXPECT_EQ(d[31], 0xad);
  EXPECT_NE(Cache::DigestOf("abc"), Cache::DigestOf("abd"));
}

// Whether a remembered token is found at a time, with the key set holding a key.
TEST(VerifiedTokenCache, AHitChecksTheTimesAndTheKey) {
  const RSAPublicKey a = Key(), b = Key();
  struct Case {
    std::string name;
    Claims claims;
    Clock::duration at;  // after kT0, the verification
    RSAPublicKey current;
    bool found;
  } cases[] = {
      {"within exp", ClaimsOf("u", 60s), 59s, a, true},
      {"at exp", ClaimsOf("u", 60s), 60s, a, false},
      {"past exp", ClaimsOf("u", 60s), 2h, a, false},
      {"no exp, within the cache's bound", ClaimsOf("u"), 299s, a, true},
      {"no exp, at the cache's bound", ClaimsOf("u"), 300s, a, false},
      {"exp beyond the bound", ClaimsOf("u", 24h), 301s, a, false},
      {"nbf passed", ClaimsOf("u", 60s, -5s), 10s, a, true},
      {"nbf not yet", ClaimsOf("u", 60s, 20s), 10s, a, false},
      {"the key ID now holds another key", ClaimsOf("u", 60s), 1s, b, false},
      {"the key left the set", ClaimsOf("u", 60s), 1s, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a new cache, because a failed lookup removes the entry.
    Cache cache({.MaxEntries = 100, .MaxAge = 5min});
    const auto d = Cache::DigestOf("token");
    cache.Insert(d, c.claims, "k1", a, kT0);
    ASSERT_EQ(cache.Size(), 1u);
    std::string asked;
    auto got = cache.Find(d, kT0 + c.at, [&](std::string_view kid) {
      asked = kid;
      return c.current;
    });
    EXPECT_EQ(static_cast<bool>(got), c.found);
    if (got) {
      EXPECT_EQ(got->UserID, "u");
      EXPECT_EQ(asked, "k1");
    }
    // A failing entry is dropped, not kept for later.
    EXPECT_EQ(cache.Size(), c.found ? 1u : 0u);
  }
}

TEST(VerifiedTokenCache, OnlyTheVerifiedTextIsFound) {
  Cache cache({});
  const RSAPublicKey a = Key();
  cache.Insert(Cache::DigestOf("token-1"), ClaimsOf("one", 1h), "k1", a, kT0);
  auto current = [&](std::string_view) { return a; };
  // A single trailing space changes the digest. The callback returns the right key for any ID, so
  // these misses come from the digest alone.
  EXPECT_FALSE(cache.Find(Cache::DigestOf("token-1 "), kT0, current));
  EXPECT_FALSE(cache.Find(Cache::DigestOf("token-2"), kT0, current));
  auto one = cache.Find(Cache::DigestOf("token-1"), kT0, current);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->UserID, "one");
}

TEST(VerifiedTokenCache, AnExpiredTokenIsNotRemembered) {
  Cache cache({});
  // An expiry equal to the insertion time already counts as passed, the same bound that Find
  // applies.
  cache.Insert(Cache::DigestOf("t"), ClaimsOf("u", -1s), "k1", Key(), kT0);
  cache.Insert(Cache::DigestOf("t2"), ClaimsOf("u", 0s), "k1", Key(), kT0);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(VerifiedTokenCache, TheLeastRecentlyUsedGoFirstAtTheBound) {
  // 16 shards of 2 entries each.
  Cache cache({.MaxEntries = 32, .MaxAge = 5min});
  const RSAPublicKey a = Key();
  auto current = [&](std::string_view) { return a; };
  cache.Insert(SameShard(1), ClaimsOf("1", 1h), "k1", a, kT0);
  cache.Insert(SameShard(2), ClaimsOf("2", 1h), "k1", a, kT0);
  // The lookup itself counts as a use. Without it entry 1 would be the oldest and would be the one
  // evicted by the third insert.
  ASSERT_TRUE(cache.Find(SameShard(1), kT0, current));  // 2 is now the least recently used
  cache.Insert(SameShard(3), ClaimsOf("3", 1h), "k1", a, kT0);
  EXPECT_TRUE(cache.Find(SameShard(1), kT0, current));
  EXPECT_FALSE(cache.Find(SameShard(2), kT0, current));
  EXPECT_TRUE(cache.Find(SameShard(3), kT0, current));
  // The total stays at 2, far below 32, because the bound applies to each shard separately.
  EXPECT_EQ(cache.Size(), 2u);
  // A token verified again replaces its entry rather than taking a second one.
  cache.Insert(SameShard(3), ClaimsOf("3 again", 1h), "k1", a, kT0);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(cache.Find(SameShard(3), kT0, current)->UserID, "3 again");
}

TEST(VerifiedTokenCache, SizeZeroRemembersNothing) {
  // Zero entries switches the cache off; it does not mean unlimited.
  Cache cache({.MaxEntries = 0, .MaxAge = 5min});
  cache.Insert(Cache::DigestOf("t"), ClaimsOf("u", 1h), "k1", Key(), kT0);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(cache.Find(Cache::DigestOf("t"), kT0, [](std::string_view) { return Key(); }));
}

}  // namespace
}  // namespace quorvex::common::auth
