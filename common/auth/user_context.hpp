// The caller's identity in a request context, set by the authentication filter.
//
// Every entry has a key type of its own, so no other component's entries can collide with these
// and a value is never of an unexpected type.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/auth/claims.hpp"
#include "common/context/context.hpp"
#include "common/errors/error.hpp"

namespace quorvex::common::auth {

// The caller as the authentication filter found it: the token's claims, the user they describe
// and the raw bearer token (for the Vault login made on the user's behalf). One entry of the
// request's context, so that an authenticated request costs one context node, not eight.
struct Identity {
  std::optional<Claims> claims;  // "claims"
  std::optional<User> user;      // "user_id", "username", "email", "roles", "groups", "tenant_id"
  std::string token;             // "token"
};
struct IdentityKey {
  using type = Identity;
};

// The whole identity in one step: the claims, the user built from them and the raw token.
Context WithIdentity(const Context& ctx, Claims claims, std::string token);
// Each replaces one part of the identity and keeps the others. `WithClaims` also sets the user
// built from the claims; a null `claims` or `user` leaves the context as it is.
Context WithClaims(const Context& ctx, const Claims* claims);
Context WithUser(const Context& ctx, const User* user);
Context WithToken(const Context& ctx, std::string token);

// The user of the context. A missing user or an empty ID → ErrNoUserInContext.
Result<User> UserFromContext(const Context& ctx);
// The user of the context without a copy; null when `UserFromContext` would fail.
const User* UserOf(const Context& ctx);
// The claims of the context, or ErrNoClaimsInContext.
Result<Claims> ClaimsFromContext(const Context& ctx);
// The raw bearer token, or empty when the request carried none.
std::string TokenFromContext(const Context& ctx);

}  // namespace quorvex::common::auth
