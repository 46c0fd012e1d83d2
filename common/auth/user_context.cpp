/*
 * Keeps the caller's identity as a single context entry and reads its parts back. The setters that
 * change one part copy the current entry, alter the copy and return a new context holding it, so
 * the context passed in keeps its old identity. The readers look up the same entry and treat an
 * absent part as an error, a null or an empty string.
 */
#include "common/auth/user_context.hpp"

#include "common/auth/errors.hpp"

namespace quorvex::common::auth {
namespace {

User UserFrom(const Claims& c) {
  return User{c.UserID, c.Username, c.Email, c.Roles, c.Group, c.TenantID};
}

Identity CurrentIdentity(const Context& ctx) {
  const auto* id = ctx.Value<IdentityKey>();
  return id ? *id : Identity{};
}

}  // namespace

Context WithIdentity(const Context& ctx, Claims claims, std::string token) {
  // The user has to be built first, as the next line moves the claims away.
  User user = UserFrom(claims);
  return ctx.WithValue<IdentityKey>(Identity{std::move(claims), std::move(user), std::move(token)});
}

Context WithClaims(const Context& ctx, const Claims* claims) {
  if (!claims) return ctx;
  Identity id = CurrentIdentity(ctx);
  id.claims = *claims;
  id.user = UserFrom(*claims);
  return ctx.WithValue<IdentityKey>(std::move(id));
}

Context WithUser(const Context& ctx, const User* user) {
  if (!user) return ctx;
  Identity id = CurrentIdentity(ctx);
  id.user = *user;
  return ctx.WithValue<IdentityKey>(std::move(id));
}

Context WithToken(const Context& ctx, std::string token) {
  Identity id = CurrentIdentity(ctx);
  id.token = std::move(token);
  return ctx.WithValue<IdentityKey>(std::move(id));
}

const User* UserOf(const Context& ctx) {
  const auto* id = ctx.Value<IdentityKey>();
  if (!id || !id->user || id->user->ID.empty()) return nullptr;
  // The pointer leads into the stored identity, so it must not be used after the context that
  // holds it is gone.
  return &*id->user;
}

Result<User> UserFromContext(const Context& ctx) {
  const User* user = UserOf(ctx);
  if (!user) return ErrNoUserInContext;
  return *user;
}

Result<Claims> ClaimsFromContext(const Context& ctx) {
  const auto* id = ctx.Value<IdentityKey>();
  if (!id || !id->claims) return ErrNoClaimsInContext;
  return *id->claims;
}

std::string TokenFromContext(const Context& ctx) {
  const auto* id = ctx.Value<IdentityKey>();
  return id ? id->token : std::string();
}

}  // namespace quorvex::common::auth
