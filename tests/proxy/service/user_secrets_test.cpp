// The caller's secrets against the stand-in Vault: validation by the template, the merge into the
// stored record (also under concurrent stores), the name-only listing, and the per-user discovery
// a store sets off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "common/auth/user_context.hpp"
#include "discovery_test_fixture.hpp"
#include "proxy/service/service.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using common::vault::SecretValue;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Turns bare key names into a template, so that a test can say in one line which keys a server
// accepts. Each secret goes into a header named after it: "api_key" gives "X-api_key".
common::vault::SecretTemplate Template(std::vector<std::string> names) {
  common::vault::SecretTemplate t;
  for (auto& n : names) {
    common::vault::SecretSpec s;
    s.Name = std::move(n);
    s.Injection.Method = "header";
    // Built from `s.Name` because `n` has already been moved from; the name has to be set first.
    s.Injection.HeaderName = "X-" + s.Name;
    t.Secrets.push_back(std::move(s));
  }
  return t;
}

// Stores the one secret `key` for "srv-busy"; owns everything it uses.
asio::awaitable<common::Error> StoreOne(std::shared_ptr<ProxyService> service, Context ctx,
                                        std::string key, common::vault::SecretTemplate tmpl) {
  // The value follows from the key, so "k3" is stored as "v-k3" and no two stores send the same
  // pair.
  auto r = co_await service->StoreUserSecret(ctx, "srv-busy", {{key, "v-" + key, ""}}, tmpl);
  // A default-constructed Error tests false and stands for success, so callers can check it with
  // EXPECT_FALSE.
  co_return r ? common::Error{} : r.error();
}

class UserSecretsTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    // A skip or fatal assertion inside the base SetUp returns only from that function, so without
    // this check the lines below would go on to build a service on a cache that was never set.
    if (!cache_) return;
    token_ = Stack().MintToken({.Subject = "alice"});
    std::shared_ptr<common::vault::Client> vault = *common::vault::NewClient(VaultSettings());
    service_ = std::make_shared<ProxyService>(cache_, items_, Log(), vault, nullptr);
    // `ctx_` carries alice's token while `bg_` carries none, which is how a test chooses between a
    // logged-in and an anonymous call.
    ctx_ = common::auth::WithToken(bg_, token_);
  }

  // The caller's record as Vault holds it.
  boost::json::object Stored(const std::string& serverID) {
    // This login only supplies the entity id for the path. The read goes through a client of its
    // own and not through the service, so what the service claims to have stored is checked
    // independently.
    auto login = Stack().VaultLogin(token_);
    auto client = *common::vault::NewClient(VaultSettings());
    return Run([&]() -> asio::awaitable<boost::json::object> {
      (void)co_await client->AuthenticateJWT(ctx_);
      auto r = co_await client->Secret(ctx_, "users/" + login.EntityID + "/servers/" + serverID);
      // A failed read and an empty record both come back as an empty object; a test that expects
      // keys fails on either.
      co_return r ? r->Data : boost::json::object{};
    });
  }

  common::Result<std::vector<SecretValue>> Store(std::string serverID,
                                                 std::vector<SecretValue> secrets,
                                                 std::optional<common::vault::SecretTemplate> t) {
    // The lambda may capture the parameters by reference because Run hands back the finished
    // result before they go out of scope.
    return Run([&]() { return service_->StoreUserSecret(ctx_, serverID, secrets, t); });
  }

  std::string token_;
  Context ctx_ = Context::Background();
  std::shared_ptr<ProxyService> service_;
};

TEST_F(UserSecretsTest, StoreValidatesByTheTemplateAndMergesIntoTheRecord) {
  auto tmpl = Template({"api_key", "region"});
  // Only "region" is stored at first, so its presence after the second store proves a merge and
  // not a replacement.
  auto first = Store("srv-1", {{"region", "eu", "text"}}, tmpl);
  ASSERT_TRUE(first.ok()) << first.error().Message();

  // A refused key sits between two values for the same accepted key. The store must skip "bogus",
  // go on, and let the later "k2" win over "k1".
  std::vector<SecretValue> sent = {
      {"api_key", "k1", ""}, {"bogus", "x", ""}, {"api_key", "k2", ""}};
  auto second = Store("srv-1", sent, tmpl);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  // The result mirrors the input entry by entry, with the duplicate and the refused key included,
  // although only one of the three ends up in the record.
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ((*second)[1].Key, "bogus");
  EXPECT_EQ(Stored("srv-1"), (boost::json::object{{"region", "eu"}, {"api_key", "k2"}}));
  auto refused = Logged("Secret key not allowed for this server");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(Field(refused[0], "secret_key"), "bogus");
  EXPECT_EQ(Field(refused[0], "server_id"), "srv-1");
  // No value ever reaches the log.
  EXPECT_EQ(sink_->Text().find("k2"), std::string::npos);

  auto names = Run([&]() { return service_->UserSecrets(ctx_, "srv-1"); });
  ASSERT_TRUE(names.ok()) << names.error().Message();
  std::vector<std::string> listed;
  // Joining the parts with "|" makes blank ones visible: "region||unknown" shows that the value is
  // withheld and that the type "text" sent with the store is not given back.
  for (const auto& s : *names) listed.push_back(s.Key + "|" + s.Value + "|" + s.Type);
  EXPECT_THAT(listed, UnorderedElementsAre("region||unknown", "api_key||unknown"));
}

TEST_F(UserSecretsTest, Refusals) {
  auto none = Store("srv-1", {{"a", "1", ""}}, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "secret template is required for validation");

  // One accepted key is enough for a store to succeed, as the test above shows; it fails outright
  // when no key is left, and then names the refused ones in the order sent.
  auto invalid = Store("srv-1", {{"x", "1", ""}, {"y", "2", ""}}, Template({"api_key"}));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Message(), "no valid secrets provided: invalid keys: [x y]");

  auto unstored = Run([&]() { return service_->UserSecrets(ctx_, "srv-never"); });
  ASSERT_FALSE(unstored.ok());
  EXPECT_TRUE(common::Is(unstored.error(), ErrSecretNotFound)) << unstored.error().Message();

  // `bg_` has no token, so the call ends at the Vault login.
  auto anonymous = Run([&]() { return service_->UserSecrets(bg_, "srv-1"); });
  ASSERT_FALSE(anonymous.ok());
  EXPECT_THAT(anonymous.error().Message(),
              StartsWith("error while authenticating vault client, error:"));
}

// Stores of different keys for one record at the same time all end up in it.
TEST_F(UserSecretsTest, ConcurrentStoresLoseNoKey) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back("k" + std::to_string(i));
  auto tmpl = Template(names);
  Run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, StoreOne(service_, ctx_, "", tmpl), asio::deferred));
    std::vector<Op> ops;
    for (const auto& n : names) {
      // A deferred operation does not run yet, so the loop only collects the stores; the parallel
      // group starts them together and makes them compete for the one record.
      ops.push_back(asio::co_spawn(ex, StoreOne(service_, ctx_, n, tmpl), asio::deferred));
    }
    auto [order, failures, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (auto& err : results) EXPECT_FALSE(err) << err.Message();
  });
  auto stored = Stored("srv-busy");
  // The six keys are distinct, so six entries mean that no store wrote over the result of another;
  // a lost update would leave fewer.
  EXPECT_EQ(stored.size(), names.size()) << common::json::Marshal(stored);
}

TEST_F(UserSecretsTest, DiscoveryWithTemplateFillsTheUsersOwnLists) {
  auto& demo = StartDemo("keyed", devstack::AnswerMode::JSON);
  auto needs = Upstream("keyed", {demo.URL()});
  // The two servers share one demo endpoint and differ in this flag, so the different outcomes
  // below come from it.
  needs.RequiresSecrets = true;
  auto plain = Upstream("plain", {demo.URL()});
  StoreServers({needs, plain});
  auto tmpl = Template({"api_key"});
  // Alice's record has to exist before the discovery that is run for her.
  ASSERT_TRUE(Store("srv-keyed", {{"api_key", "k", ""}}, tmpl).ok());

  auto err =
      Run([&]() { return service_->DiscoveryWithTemplate(ctx_, "alice-id", "srv-keyed", tmpl); });
  EXPECT_FALSE(err) << err.Message();
  auto tools = Run([&]() { return cache_->UserTools(bg_, "alice-id"); });
  ASSERT_TRUE(tools);
  EXPECT_FALSE(tools->empty());
  EXPECT_EQ(tools->front().ServerName, "keyed");

  // A server that needs no secrets is left alone; a missing server or template fails.
  EXPECT_FALSE(
      Run([&]() { return service_->DiscoveryWithTemplate(ctx_, "bob-id", "srv-plain", tmpl); }));
  // Success alone would not show that the server was skipped; the missing list for "bob-id" does.
  EXPECT_FALSE(Run([&]() { return cache_->UserTools(bg_, "bob-id"); }));
  auto gone =
      Run([&]() { return service_->DiscoveryWithTemplate(ctx_, "bob-id", "srv-gone", tmpl); });
  EXPECT_EQ(gone.Message(), "server not found: srv-gone");
  auto untemplated = Run(
      [&]() { return service_->DiscoveryWithTemplate(ctx_, "bob-id", "srv-keyed", std::nullopt); });
  EXPECT_EQ(untemplated.Message(), "no secret templates available for discovery");
}

TEST_F(UserSecretsTest, BackgroundDiscoveryOnlyLogsItsFailure) {
  auto tmpl = Template({"api_key"});
  Run([&]() { return service_->StartDiscoveryWithTemplate(ctx_, "alice-id", "srv-gone", tmpl); });
  std::vector<boost::json::object> logged;
  // The failure happens in the background and reaches the test only through the log, so the loop
  // polls for it, for at least two seconds (200 times 10 ms) before giving up.
  for (int i = 0; i < 200 && logged.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    logged = Logged("Failed to discovery with template");
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Field(logged[0], "user_id"), "alice-id");
  EXPECT_EQ(Field(logged[0], "error"), "server not found: srv-gone");
  // Stops the background work while the fixture's cache and log still exist.
  Run([&]() { return service_->StopBackgroundTasks(); });
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
