/*
 * Issues client tokens and looks them up in a mutex-guarded table. Expiry uses the steady clock,
 * so changes to the system time do not affect it.
 */
#include "tools/devstack/vault_tokens.hpp"

#include "tools/devstack/identifiers.hpp"

namespace quorvex::devstack {

std::pair<std::string, VaultToken> TokenTable::Issue(std::string entity_id, std::string role,
                                                     std::vector<std::string> policies) {
  auto now = std::chrono::steady_clock::now();
  VaultToken record{RandomToken(18), std::move(entity_id), std::move(role), std::move(policies),
                    now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl_)};
  std::string token = "hvs." + RandomToken(24);
  std::lock_guard lock(mu_);
  // Expired entries are removed here, at the next login, so no timer is needed.
  std::erase_if(tokens_, [now](const auto& entry) { return entry.second.ExpiresAt <= now; });
  tokens_.emplace(token, record);
  return {std::move(token), std::move(record)};
}

std::optional<VaultToken> TokenTable::Lookup(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  // An expired entry may still await removal, so the time is checked too; a token is already
  // invalid at exactly `ExpiresAt`.
  if (it == tokens_.end() || it->second.ExpiresAt <= std::chrono::steady_clock::now()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace quorvex::devstack
