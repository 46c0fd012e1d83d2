// The caller's identity in a request context, set by the authentication filter.
//
// Every entry has a key type of its own, so no other component's entries can collide with these
// and a value is never of an unexpected type.
#pragma once

#include <string>
#include <vector>

#include "common/auth/claims.hpp"
#include "common/context/context.hpp"
#include "common/errors/error.hpp"

namespace quorvex::common::auth {

struct UserIdKey {  // "user_id"
  using type = std::string;
};
struct UsernameKey {  // "username"
  using type = std::string;
};
struct EmailKey {  // "email"
  using type = std::string;
};
struct RolesKey {  // "roles"
  using type = std::vector<std::string>;
};
struct GroupsKey {  // "groups"
  using type = std::vector<std::string>;
};
struct TenantIdKey {  // "tenant_id"
  using type = std::string;
};
struct ClaimsKey {  // "claims"
  using type = Claims;
};
// "token": the raw bearer token, for the Vault login made on the user's behalf.
struct TokenKey {
  using type = std::string;
};
// "session_id": the client's MCP session, added by the MCP endpoint.
struct SessionIdKey {
  using type = std::string;
};

// Adds the user built from `claims` (`WithUser`) and the claims themselves; a null `claims`
// leaves the context as it is.
Context WithClaims(const Context& ctx, const Claims* claims);
// Adds the six user entries; a null `user` leaves the context as it is.
Context WithUser(const Context& ctx, const User* user);
Context WithToken(const Context& ctx, std::string token);

// The user of the context. A missing or empty "user_id" → ErrNoUserInContext; the other entries
// are empty when absent.
Result<User> UserFromContext(const Context& ctx);
// The claims of the context, or ErrNoClaimsInContext.
Result<Claims> ClaimsFromContext(const Context& ctx);
// The raw bearer token, or empty when the request carried none.
std::string TokenFromContext(const Context& ctx);

}  // namespace quorvex::common::auth
