#include "common/auth/user_context.hpp"

#include "common/auth/errors.hpp"

namespace quorvex::common::auth {

Context WithClaims(const Context& ctx, const Claims* claims) {
  if (!claims) return ctx;
  User user{claims->UserID, claims->Username, claims->Email,
            claims->Roles,  claims->Group,    claims->TenantID};
  return WithUser(ctx, &user).WithValue<ClaimsKey>(*claims);
}

Context WithUser(const Context& ctx, const User* user) {
  if (!user) return ctx;
  return ctx.WithValue<UserIdKey>(user->ID)
      .WithValue<UsernameKey>(user->Username)
      .WithValue<EmailKey>(user->Email)
      .WithValue<RolesKey>(user->Roles)
      .WithValue<GroupsKey>(user->Groups)
      .WithValue<TenantIdKey>(user->TenantID);
}

Context WithToken(const Context& ctx, std::string token) {
  return ctx.WithValue<TokenKey>(std::move(token));
}

Result<User> UserFromContext(const Context& ctx) {
  auto* id = ctx.Value<UserIdKey>();
  if (!id || id->empty()) return ErrNoUserInContext;
  User user;
  user.ID = *id;
  if (auto* v = ctx.Value<UsernameKey>()) user.Username = *v;
  if (auto* v = ctx.Value<EmailKey>()) user.Email = *v;
  if (auto* v = ctx.Value<RolesKey>()) user.Roles = *v;
  if (auto* v = ctx.Value<GroupsKey>()) user.Groups = *v;
  if (auto* v = ctx.Value<TenantIdKey>()) user.TenantID = *v;
  return user;
}

Result<Claims> ClaimsFromContext(const Context& ctx) {
  auto* claims = ctx.Value<ClaimsKey>();
  if (!claims) return ErrNoClaimsInContext;
  return *claims;
}

std::string TokenFromContext(const Context& ctx) {
  auto* token = ctx.Value<TokenKey>();
  return token ? *token : std::string();
}

}  // namespace quorvex::common::auth
