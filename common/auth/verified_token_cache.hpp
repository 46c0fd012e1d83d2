// Tokens that passed every check, remembered with their claims, so that a client sending the same
// bearer token on every request pays for its signature once.
//
// An entry is found by the SHA-256 of the token's text (the text itself is not kept) and lives
// until the token's "exp" or `MaxAge` after it was verified, whichever comes first. A hit checks
// "nbf" and "exp" again and that the key set still holds the very key the token was verified
// with; an entry failing either is dropped and the caller verifies the token in full. The
// entries are spread over shards, each with its own lock and its own least-recently-used order,
// so that the I/O threads do not queue on one lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/auth/claims.hpp"
#include "common/auth/jwks.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::auth {

class VerifiedTokenCache {
 public:
  using Clock = std::chrono::system_clock;
  using Digest = std::array<unsigned char, 32>;
  // The key the set holds now under a key ID, or null.
  using KeyLookup = std::function<RSAPublicKey(std::string_view kid)>;

  struct Options {
    // 0 turns the cache off.
    std::size_t MaxEntries = 10000;
    Nanos MaxAge = std::chrono::minutes(5);
  };

  explicit VerifiedTokenCache(Options options);

  static Digest DigestOf(std::string_view token);

  // The claims of the remembered token, or null.
  std::shared_ptr<const Claims> Find(const Digest& digest, Clock::time_point now,
                                     const KeyLookup& currentKey);
  // Remembers a token that `key` (the set's key `kid`) verified at `now` with `claims`.
  void Insert(const Digest& digest, Claims claims, std::string kid, RSAPublicKey key,
              Clock::time_point now);

  std::size_t Size() const;

 private:
  struct Entry {
    Digest digest;
    std::shared_ptr<const Claims> claims;
    std::string kid;
    RSAPublicKey key;  // held, so that its address is not reused by another key while compared
    Clock::time_point expiresAt;
  };
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };
  struct Shard {
    mutable std::mutex mu;
    std::list<Entry> order;  // most recently used first
    std::unordered_map<Digest, std::list<Entry>::iterator, DigestHash> index;
  };

  Shard& ShardOf(const Digest& digest);

  const std::size_t perShard_;
  const Nanos maxAge_;
  std::vector<Shard> shards_;
};

}  // namespace quorvex::common::auth
