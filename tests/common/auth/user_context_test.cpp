/*
 * Checks how an identity, made of claims, the user derived from them and the raw token, is put
 * into a Context and read back, and how ParseClaims fills gaps from standard claims. The setters
 * return a new context and leave the one they were given as it was, so the tests keep and compare
 * both. Reading a missing user or missing claims gives an error, while a missing token is just an
 * empty string.
 */
#include "common/auth/user_context.hpp"

#include <gtest/gtest.h>

#include "common/auth/errors.hpp"
#include "common/auth/idp.hpp"

namespace quorvex::common::auth {
namespace {

// The subject and the user ID differ on purpose, so a test can tell which of the two ended up as
// the user's ID.
Claims SampleClaims() {
  Claims c;
  c.Subject = "sub-1";
  c.UserID = "user-1";
  c.Username = "alice";
  c.Email = "alice@example.com";
  c.Roles = {"admin", "dev"};
  c.Group = {"team-a"};
  c.TenantID = "tenant-1";
  c.Scope = "openid";
  return c;
}

TEST(UserContext, ClaimsCarryTheUserAndThemselves) {
  auto claims = SampleClaims();
  // Only claims are stored here; the user read back is built from them, with UserID becoming ID
  // and Group becoming Groups.
  auto ctx = WithClaims(Context::Background(), &claims);
  auto user = UserFromContext(ctx);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->ID, "user-1");
  EXPECT_EQ(user->Username, "alice");
  EXPECT_EQ(user->Email, "alice@example.com");
  EXPECT_EQ(user->Roles, (std::vector<std::string>{"admin", "dev"}));
  EXPECT_EQ(user->Groups, std::vector<std::string>{"team-a"});
  EXPECT_EQ(user->TenantID, "tenant-1");
  auto back = ClaimsFromContext(ctx);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Subject, "sub-1");
  EXPECT_EQ(back->Scope, "openid");
  // The context holds its own copy.
  claims.UserID = "changed";
  EXPECT_EQ(UserFromContext(ctx)->ID, "user-1");
}

TEST(UserContext, MissingEntriesAreErrors) {
  auto bare = Context::Background();
  // A null pointer adds no identity entry at all, rather than an empty one.
  EXPECT_EQ(WithClaims(bare, nullptr).Value<IdentityKey>(), nullptr);
  EXPECT_EQ(WithUser(bare, nullptr).Value<IdentityKey>(), nullptr);

  struct Case {
    const char* name;
    Context ctx;
  };
  User noId;
  noId.Username = "alice";
  // A user counts as present only with an ID: the record with just a username gives the same error
  // as an empty context.
  const Case cases[] = {
      {"empty context", bare},
      {"null claims", WithClaims(bare, nullptr)},
      {"user without id", WithUser(bare, &noId)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = UserFromContext(c.ctx);
    ASSERT_FALSE(user.ok());
    EXPECT_EQ(user.error(), ErrNoUserInContext);
    EXPECT_EQ(user.error().Message(), "no user found in context");
  }
  auto claims = ClaimsFromContext(WithUser(bare, &noId));
  ASSERT_FALSE(claims.ok());
  EXPECT_EQ(claims.error().Message(), "no claims found in context");
  EXPECT_TRUE(Is(claims.error(), ErrNoClaimsInContext));
}

TEST(UserContext, UserEntriesOtherThanIdAreOptional) {
  User u;
  u.ID = "u1";
  u.Email = "e@x";
  auto ctx = WithUser(Context::Background(), &u);
  auto user = UserFromContext(ctx);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->ID, "u1");
  EXPECT_EQ(user->Email, "e@x");
  EXPECT_TRUE(user->Username.empty());
  EXPECT_TRUE(user->Roles.empty());
  EXPECT_TRUE(user->Groups.empty());
  // A user record alone does not make claims.
  EXPECT_FALSE(ClaimsFromContext(ctx).ok());
}

// The whole identity is one entry: claims, the user built from them and the raw token, each
// replaced alone by the older setters without losing the others.
TEST(UserContext, OneIdentityEntryWithTheRawToken) {
  auto bare = Context::Background();
  EXPECT_EQ(TokenFromContext(bare), "");
  auto claims = SampleClaims();
  auto ctx = WithIdentity(bare, claims, "eyJ.raw.token");
  EXPECT_EQ(TokenFromContext(ctx), "eyJ.raw.token");
  EXPECT_EQ(UserOf(ctx)->ID, "user-1");
  EXPECT_EQ(ClaimsFromContext(ctx)->Subject, "sub-1");

  // The new token goes into a new context that keeps the user, and the old context still returns
  // its first token.
  auto retokened = WithToken(ctx, "other");
  EXPECT_EQ(TokenFromContext(retokened), "other");
  EXPECT_EQ(UserOf(retokened)->ID, "user-1");
  EXPECT_EQ(TokenFromContext(ctx), "eyJ.raw.token");
  User u;
  u.ID = "u2";
  // The other order: setting a user afterwards must keep the token already there.
  auto reuser = WithUser(WithToken(bare, "t"), &u);
  EXPECT_EQ(TokenFromContext(reuser), "t");
  EXPECT_EQ(UserOf(reuser)->ID, "u2");
}

TEST(ParseClaims, FillsUsernameAndUserIdFromStandardClaims) {
  struct Case {
    const char* name;
    std::string username, preferred, userId, subject;
    std::string wantUsername, wantUserId;
  };
  // A value is copied only into an empty field: PreferredUsername into Username and Subject into
  // UserID. In the second row "bob" and "u-9" stay although "alice" and "sub-1" are on offer, and
  // with empty sources the fields simply stay empty.
  const Case cases[] = {
      {"both missing", "", "alice", "", "sub-1", "alice", "sub-1"},
      {"own claims win", "bob", "alice", "u-9", "sub-1", "bob", "u-9"},
      {"nothing to copy", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Token t;
    t.Claims.Username = c.username;
    t.Claims.PreferredUsername = c.preferred;
    t.Claims.UserID = c.userId;
    t.Claims.Subject = c.subject;
    auto claims = ParseClaims(std::move(t));
    EXPECT_EQ(claims.Username, c.wantUsername);
    EXPECT_EQ(claims.UserID, c.wantUserId);
    // The source claims are copied, not moved, so they keep their own values.
    EXPECT_EQ(claims.PreferredUsername, c.preferred);
    EXPECT_EQ(claims.Subject, c.subject);
  }
}

}  // namespace
}  // namespace quorvex::common::auth
