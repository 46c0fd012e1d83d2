// A caller's secrets for a server against the stand-in Vault and a real Redis: where a read stops
// (no template, the login, the values), the one login a caller makes, which logins are logged,
// and the worded failures of the login over the process-wide client.
#include "proxy/service/upstream/user_secrets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/auth/user_context.hpp"
#include "common/json/json.hpp"
#include "discovery_test_fixture.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using upstream::LoginLog;
using upstream::SecretsFailure;
using upstream::UserSecrets;

// The one template that SetUp caches and that a read is later compared with; Required keeps its
// default.
common::vault::SecretTemplate KeyTemplate() {
  common::vault::SecretTemplate t;
  common::vault::SecretSpec key;
  key.Name = "api_key";
  key.Injection.Method = "header";
  key.Injection.HeaderName = "X-Api-Key";
  t.Secrets = {key};
  return t;
}

class CallerSecretsTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    // Without a cache the steps below cannot run, as they store templates through cache_.
    if (!cache_) return;
    token_ = Stack().MintToken({.Subject = "alice"});
    // Vault refuses the login with a token that has expired.
    refused_ = Stack().MintToken({.Subject = "alice", .TTLSeconds = -60});
    // This login serves the set-up alone: it yields the entity ID, which is part of the path of
    // the caller's values, as in users/ID/servers/srv-kept, and a Vault token to write them with.
    auto login = Stack().VaultLogin(token_);
    entityID_ = login.EntityID;
    // "srv-kept" has a template and values, "srv-bare" values only, "srv-empty" a template only.
    for (const char* server : {"srv-kept", "srv-bare"}) {
      Stack().VaultWrite(login.ClientToken, "users/" + entityID_ + "/servers/" + server,
                         {{"api_key", std::string("key-of-") + server}});
    }
    for (const char* server : {"srv-kept", "srv-empty"}) {
      Run([&]() -> asio::awaitable<void> {
        CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, server, KeyTemplate()));
      });
    }
    secrets_ = std::make_shared<UserSecrets>(cache_, VaultSettings(), VaultClient(), Log());
    ctx_ = common::auth::WithToken(bg_, token_);
  }

  // Takes the caller by reference because it keeps its login between reads, which the test of the
  // single login relies on.
  upstream::SecretsRead Read(UserSecrets::Caller& caller, const std::string& serverID) {
    return Run([&] { return caller.ForServer(serverID); });
  }

  std::string token_;
  std::string refused_;
  std::string entityID_;
  Context ctx_ = Context::Background();
  std::shared_ptr<UserSecrets> secrets_;
};

TEST_F(CallerSecretsTest, AReadStopsAtTheFirstStepThatFails) {
  struct Case {
    std::string name;
    std::string serverID;
    bool refusedToken;
    SecretsFailure want;
  };
  const std::vector<Case> cases = {
      {"template and values", "srv-kept", false, SecretsFailure::None},
      {"values without a template", "srv-bare", false, SecretsFailure::NoTemplate},
      {"a template without values", "srv-empty", false, SecretsFailure::Read},
      {"a refused login", "srv-kept", true, SecretsFailure::Login},
      // The template is looked at before the login: a server without one needs none.
      {"a refused login, no template", "srv-bare", true, SecretsFailure::NoTemplate},
  };
  for (const auto& c : cases) {
    auto ctx = c.refusedToken ? common::auth::WithToken(bg_, refused_) : ctx_;
    // A new caller for each row, since a caller keeps its login, failed or not, and would carry it
    // into the next row.
    auto caller = secrets_->Of(ctx, LoginLog::Quiet);
    auto got = Read(caller, c.serverID);
    EXPECT_EQ(got.Failed, c.want) << c.name;
    EXPECT_EQ(got.Secrets.has_value(), c.want == SecretsFailure::None) << c.name;
    // A missing template is an outcome and not an error: Failed says NoTemplate while Err stays
    // empty. Err is set just when the login or the read of the values failed.
    const bool failedInVault = c.want == SecretsFailure::Login || c.want == SecretsFailure::Read;
    EXPECT_EQ(static_cast<bool>(got.Err), failedInVault) << c.name;
  }
}

// Checks both halves of a read: the template comes from the cache, the values from Vault under the
// caller's entity. Both are compared as JSON text.
TEST_F(CallerSecretsTest, TheReadCarriesTheCachedTemplateAndTheCallersValues) {
  auto caller = secrets_->Of(ctx_, LoginLog::Quiet);
  auto got = Read(caller, "srv-kept");
  ASSERT_TRUE(got.Secrets) << got.Err.Message();
  EXPECT_EQ(common::json::Marshal(common::vault::ToJson(got.Secrets->Template)),
            common::json::Marshal(common::vault::ToJson(KeyTemplate())));
  EXPECT_EQ(common::json::Marshal(got.Secrets->Data.Data), R"({"api_key":"key-of-srv-kept"})");
  EXPECT_GE(got.Secrets->Data.Version, 1);
}

TEST_F(CallerSecretsTest, ACallerLogsInOnceAndDoesNotRetryAFailedLogin) {
  // Sealing makes the login fail although the token is good, so the second failure, after the
  // unsealing, can come only from what the caller remembered.
  Stack().SealVault(true);
  auto sealedOut = secrets_->Of(ctx_, LoginLog::Quiet);
  EXPECT_EQ(Read(sealedOut, "srv-kept").Failed, SecretsFailure::Login);
  Stack().SealVault(false);
  // The caller keeps its failed login; a new caller logs in again.
  EXPECT_EQ(Read(sealedOut, "srv-kept").Failed, SecretsFailure::Login);
  auto fresh = secrets_->Of(ctx_, LoginLog::Quiet);
  EXPECT_EQ(Read(fresh, "srv-kept").Failed, SecretsFailure::None);

  // A login that succeeded serves the caller's later reads, also once Vault refuses new ones.
  auto loggedIn = secrets_->Of(ctx_, LoginLog::Quiet);
  EXPECT_FALSE(Run([&] { return loggedIn.Login(); }));
  Stack().SealVault(true);
  // Succeeds while Vault is sealed, so it must be answered by the login made before.
  EXPECT_FALSE(Run([&] { return loggedIn.Login(); }));
  // The failure is Read and not Login: the caller kept its login, but the values still have to
  // come from Vault. Unsealing is enough for the same caller to read again.
  EXPECT_EQ(Read(loggedIn, "srv-kept").Failed, SecretsFailure::Read);
  Stack().SealVault(false);
  EXPECT_EQ(Read(loggedIn, "srv-kept").Failed, SecretsFailure::None);
}

TEST_F(CallerSecretsTest, OnlyALoggedCallerLogsItsFailedLogin) {
  const auto refused = common::auth::WithToken(bg_, refused_);
  for (auto [log, entries] : {std::pair{LoginLog::Quiet, 0u}, std::pair{LoginLog::Logged, 1u}}) {
    // The log may hold earlier entries of this kind, so the difference is checked: 0 for Quiet and
    // 1 for Logged, while Login returns an error in both modes.
    auto before = Logged("error while authenticating vault client").size();
    auto caller = secrets_->Of(refused, log);
    auto err = Run([&] { return caller.Login(); });
    EXPECT_TRUE(err);
    EXPECT_EQ(Logged("error while authenticating vault client").size() - before, entries);
  }
  // The refused token must not show up in what was logged, whichever the mode.
  EXPECT_THAT(sink_->Text(), Not(HasSubstr(refused_)));
}

// LoginOverShared reports a failure in two ways: the returned error has the same prefix in both
// modes, while the log entry appears just when a logger is passed.
TEST_F(CallerSecretsTest, TheLoginOverTheSharedClientWordsItsFailures) {
  struct Case {
    std::string name;
    bool shared;
    bool refusedToken;
    bool logged;
    std::string wantPrefix;  // empty: the login succeeds
    std::string wantLog;
  };
  const std::vector<Case> cases = {
      {"no Vault settings", false, false, true, "failed to create vault client: no Vault settings",
       "failed to create vault client"},
      {"no Vault settings, quiet", false, false, false,
       "failed to create vault client: no Vault settings", ""},
      {"a refused login", true, true, true, "error while authenticating vault client, error:",
       "error while authenticating vault client"},
      {"a refused login, quiet", true, true, false,
       "error while authenticating vault client, error:", ""},
      {"a login", true, false, true, "", ""},
  };
  auto logger = Log();
  for (const auto& c : cases) {
    const auto before = Problems().size();
    auto ctx = c.refusedToken ? common::auth::WithToken(bg_, refused_) : ctx_;
    // A null client stands for a process without Vault settings, and a null logger makes the login
    // quiet.
    auto shared = c.shared ? VaultClient() : nullptr;
    auto got =
        Run([&] { return upstream::LoginOverShared(ctx, shared, c.logged ? &logger : nullptr); });
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // The token is the one SetUp logged in with, so the entity must be the same.
      EXPECT_EQ(got->EntityID, entityID_) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().Message(), StartsWith(c.wantPrefix)) << c.name;
    }
    auto problems = Problems();
    // Drops the problems logged before this row; the rest must match exactly, one entry or none
    // where wantLog is empty.
    problems.erase(problems.begin(), problems.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(problems,
              c.wantLog.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.wantLog})
        << c.name;
  }
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
