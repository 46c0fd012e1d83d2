// The client tokens that the Vault stand-in hands out at login, each bound to one entity.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utils/duration.hpp"

namespace quorvex::devstack {

struct VaultToken {
  std::string Accessor;
  std::string EntityID;
  std::string Role;
  std::vector<std::string> Policies;
  std::chrono::steady_clock::time_point ExpiresAt;
};

class TokenTable {
 public:
  explicit TokenTable(common::Nanos ttl) : ttl_(ttl) {}

  common::Nanos TTL() const { return ttl_; }
  // A fresh client token for `entity_id`, valid for the table's lifetime.
  std::pair<std::string, VaultToken> Issue(std::string entity_id, std::string role,
                                           std::vector<std::string> policies);
  // The token's record; nullopt for an unknown or expired token.
  std::optional<VaultToken> Lookup(std::string_view token) const;

 private:
  const common::Nanos ttl_;
  mutable std::mutex mu_;
  std::map<std::string, VaultToken, std::less<>> tokens_;
};

}  // namespace quorvex::devstack
