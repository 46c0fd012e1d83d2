// The Vault client against the Vault stand-in: JWT login with the user's own token, key/value
// reads and writes, the per-entity refusal, the health query and the sealed state.
#include "common/vault/client.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/auth/user_context.hpp"
#include "common/readiness/wait.hpp"
#include "support/devstack.hpp"
#include "support/io_thread.hpp"

namespace quorvex::common::vault {
namespace {

using testing::Devstack;

class VaultClientTest : public ::testing::Test {
 protected:
  // One stack serves the whole suite, so records and the sealed state carry over from test to
  // test. Each test therefore uses subjects of its own and must leave the stack unsealed.
  static void SetUpTestSuite() { stack_ = new Devstack(); }
  static void TearDownTestSuite() {
    delete stack_;
    stack_ = nullptr;
  }

  // Returns a new Config on each call, so a test can change the role, address or engine version
  // without touching what the others use.
  Config Settings() const {
    Config c;
    c.Address = stack_->VaultURL();
    c.Namespace = stack_->VaultNamespace();
    c.Timeout = std::chrono::seconds(10);
    c.MaxRetries = 1;
    c.JWTRole = stack_->VaultRole();
    c.SecretEngine = {"kv", 2, "secret"};
    return c;
  }

  // A request context carrying `subject`'s bearer token.
  Context UserContext(const std::string& subject) const {
    return auth::WithToken(Context::Background(), stack_->MintToken({.Subject = subject}));
  }

  // Blocks until the coroutine has finished and hands back its result, so the tests can read as
  // plain sequential code.
  template <class T>
  T Run(boost::asio::awaitable<T> aw) {
    return io_.Run(std::move(aw));
  }

  static Devstack* stack_;
  testing::TestIoThread io_;
};

Devstack* VaultClientTest::stack_ = nullptr;

TEST_F(VaultClientTest, LoginWriteReadRoundTrip) {
  auto client = *NewClient(Settings());
  auto ctx = UserContext("alice");
  // Login has to come first: the entity id it returns is part of the path that this user may write
  // to.
  auto login = Run(client->AuthenticateJWT(ctx));
  ASSERT_TRUE(login.ok()) << login.error().Message();
  EXPECT_FALSE(login->EntityID.empty());
  EXPECT_FALSE(login->ClientToken.empty());

  auto path = "users/" + login->EntityID + "/servers/srv-1";
  // PutSecret returns an error that converts to true when set, so ASSERT_FALSE means that the
  // write succeeded.
  ASSERT_FALSE(Run(client->PutSecret(ctx, path, {{"API_KEY", "k-1"}, {"TOKEN", "t-1"}})));
  auto secret = Run(client->Secret(ctx, path));
  ASSERT_TRUE(secret.ok()) << secret.error().Message();
  EXPECT_EQ(secret->Data.at("API_KEY").as_string(), "k-1");
  // Version 1 holds only if nothing was written to this path before.
  EXPECT_EQ(secret->Version, 1);
  EXPECT_TRUE(secret->Created.has_value());
  EXPECT_TRUE(secret->Metadata.has_value());

  // A second write replaces the record and counts the version up; check-and-set guards merges.
  ASSERT_FALSE(Run(client->PutSecret(ctx, path, {{"API_KEY", "k-2"}}, 1)));
  // The write above matched version 1 and moved the record to 2. Repeating the expected version 1
  // is now out of date, so this write must be refused and "k-3" must not be stored.
  auto stale = Run(client->PutSecret(ctx, path, {{"API_KEY", "k-3"}}, 1));
  ASSERT_TRUE(stale);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(stale.Message().rfind("failed to write secret to secret/data/" + path + ": ", 0), 0u);
  auto all = Run(client->SecretsForUser(ctx, {login->EntityID, "srv-1"}));
  ASSERT_TRUE(all.ok());
  // One remaining key shows that the second write dropped TOKEN instead of merging with the first.
  EXPECT_EQ(all->Data.size(), 1u);
  EXPECT_EQ(all->Data.at("API_KEY").as_string(), "k-2");
  // The record's version comes along: it tells stores apart without the values.
  EXPECT_EQ(all->Version, 2);
  ASSERT_TRUE(all->Metadata.has_value());
  EXPECT_TRUE(all->Metadata->contains("created_time"));
}

TEST_F(VaultClientTest, EachEntityReachesOnlyItsOwnPath) {
  auto alice = *NewClient(Settings());
  auto bob = *NewClient(Settings());
  auto actx = UserContext("alice-2");
  auto bctx = UserContext("bob-2");
  auto alogin = Run(alice->AuthenticateJWT(actx));
  auto blogin = Run(bob->AuthenticateJWT(bctx));
  ASSERT_TRUE(alogin.ok() && blogin.ok());
  // The refusal below means something only if the two logins yield different entities, since the
  // path is built from the entity id.
  EXPECT_NE(alogin->EntityID, blogin->EntityID);
  auto alicePath = "users/" + alogin->EntityID + "/servers/srv-9";
  ASSERT_FALSE(Run(alice->PutSecret(actx, alicePath, {{"K", "v"}})));
  // Bob is logged in with a valid token of his own, so the refusal comes from the path and not
  // from a missing login.
  auto peek = Run(bob->Secret(bctx, alicePath));
  ASSERT_FALSE(peek.ok());
  EXPECT_NE(peek.error().Message().find("permission denied"), std::string::npos)
      << peek.error().Message();
  // Reading another entity's record through SecretsForUser reads as "nothing stored".
  auto viaUser = Run(bob->SecretsForUser(bctx, {alogin->EntityID, "srv-9"}));
  EXPECT_EQ(viaUser.error().Message(), "no secrets found for server srv-9");
}

TEST_F(VaultClientTest, MissingRecordsAndTokens) {
  auto client = *NewClient(Settings());
  auto ctx = UserContext("carol");
  auto login = Run(client->AuthenticateJWT(ctx));
  ASSERT_TRUE(login.ok());
  // The direct read names the full path, with the engine's "data" segment, in its error.
  // SecretsForUser reports the same absence by server id alone.
  auto missing = Run(client->Secret(ctx, "users/" + login->EntityID + "/servers/none"));
  EXPECT_EQ(missing.error().Message(),
            "secret not found at secret/data/users/" + login->EntityID + "/servers/none");
  EXPECT_EQ(Run(client->SecretsForUser(ctx, {login->EntityID, "none"})).error().Message(),
            "no secrets found for server none");
  // An empty entity id never reaches Vault.
  EXPECT_EQ(Run(client->SecretsForUser(ctx, {"", "srv"})).error().Message(),
            "no secrets found for server srv");

  // The context carries no bearer token, so the login fails with its own message, which differs
  // from that of a refused login.
  auto fresh = *NewClient(Settings());
  auto noToken = Run(fresh->AuthenticateJWT(Context::Background()));
  EXPECT_EQ(noToken.error().Message(), "authentication token required for secret injection");
}

TEST_F(VaultClientTest, LoginRefusals) {
  auto wrongRole = Settings();
  wrongRole.JWTRole = "no-such-role";
  auto client = *NewClient(wrongRole);
  auto err = Run(client->AuthenticateJWT(UserContext("dave"))).error();
  EXPECT_EQ(err.Message().rfind("failed to login with jwt, error:", 0), 0u) << err.Message();

  // A lifetime of -60 seconds yields a token that has already expired when it is minted.
  auto expired = auth::WithToken(Context::Background(),
                                 stack_->MintToken({.Subject = "dave", .TTLSeconds = -60}));
  auto client2 = *NewClient(Settings());
  EXPECT_FALSE(Run(client2->AuthenticateJWT(expired)).ok());
  // The login error names neither the token nor a Vault token.
  EXPECT_EQ(err.Message().find(auth::TokenFromContext(UserContext("dave"))), std::string::npos);
}

TEST_F(VaultClientTest, HealthAndTheSealedWait) {
  auto client = *NewClient(Settings());
  auto health = Run(client->Health(Context::Background()));
  ASSERT_TRUE(health.ok()) << health.error().Message();
  EXPECT_FALSE(health->Sealed);
  auto attempt = Context::Background().WithTimeout(std::chrono::seconds(10));
  EXPECT_FALSE(Run(readiness::CheckVault(attempt, Settings())));

  // The stack is unsealed again before the result is asserted. A failing ASSERT leaves the test at
  // once, and a stack still sealed would then break the tests that share it.
  stack_->SealVault(true);
  auto sealed = Run(client->Health(Context::Background()));
  stack_->SealVault(false);
  // Being sealed is a successful answer to the health query, with the flag set; it is CheckVault
  // that turns it into an error.
  ASSERT_TRUE(sealed.ok()) << sealed.error().Message();
  EXPECT_TRUE(sealed->Sealed);
  stack_->SealVault(true);
  auto check = Run(readiness::CheckVault(attempt, Settings()));
  stack_->SealVault(false);
  EXPECT_EQ(check.Message(), "vault is sealed");

  // Nothing is expected to answer at this address. The prefix of the message tells a failed query
  // from the "vault is sealed" case above.
  auto down = Settings();
  down.Address = "http://127.0.0.1:9";
  auto unreachable = Run(readiness::CheckVault(attempt, down));
  EXPECT_EQ(unreachable.Message().rfind("failed to check vault health: ", 0), 0u);
}

TEST_F(VaultClientTest, VersionOneReadsTheSameDataPathAndReturnsTheWholeReply) {
  auto v1 = Settings();
  v1.SecretEngine.Version = 1;
  // The writer uses engine version 2 and the reader version 1 on the same path. Both log in with
  // the same context, so the reader is entitled to the writer's record, but it needs a login of
  // its own as a separate client.
  auto writer = *NewClient(Settings());
  auto ctx = UserContext("erin");
  auto login = Run(writer->AuthenticateJWT(ctx));
  ASSERT_TRUE(login.ok());
  auto path = "users/" + login->EntityID + "/servers/srv-v1";
  ASSERT_FALSE(Run(writer->PutSecret(ctx, path, {{"K", "v"}})));
  auto reader = *NewClient(v1);
  ASSERT_TRUE(Run(reader->AuthenticateJWT(ctx)).ok());
  auto whole = Run(reader->Secret(ctx, path));
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  // Without the version 2 unwrapping, the reply's "data" holds "data" and "metadata".
  EXPECT_TRUE(whole->Data.contains("data"));
  EXPECT_TRUE(whole->Data.contains("metadata"));
  EXPECT_TRUE(whole->Created.has_value());
}

}  // namespace
}  // namespace quorvex::common::vault
