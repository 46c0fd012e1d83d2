// The caller's secrets against the stand-in Vault: validation by the template, the merge into the
// stored record (also under concurrent stores), the name-only listing, and the per-user discovery
// a store sets off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "common/auth/user_context.hpp"
#include "proxy/service/service.hpp"
#include "proxy/service/upstream/discovery_test_fixture.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using common::vault::SecretValue;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Lists the keys a server accepts; a key that is not among `names` is one the service must refuse.
// The order of `names` is kept in `t.Secrets`.
common::vault::SecretTemplate Template(std::vector<std::string> names) {
  common::vault::SecretTemplate t;
  for (auto& n : names) {
    common::vault::SecretSpec s;
    s.Name = std::move(n);
    s.Injection.Method = "header";
    // Reads the name back from `s`, since `n` was emptied by the move above.
    s.Injection.HeaderName = "X-" + s.Name;
    t.Secrets.push_back(std::move(s));
  }
  return t;
}

// Stores the one secret `key` for "srv-busy"; owns everything it uses.
asio::awaitable<common::Error> StoreOne(std::shared_ptr<ProxyService> service, Context ctx,
                                        std::string key, common::vault::SecretTemplate tmpl) {
  // The key, context, template and service are by-value parameters and so live in the coroutine
  // frame; a store that starts after the caller's loop has moved on still finds them.
  auto r = co_await service->StoreUserSecret(ctx, "srv-busy", {{key, "v-" + key, ""}}, tmpl);
  co_return r ? common::Error{} : r.error();
}

class UserSecretsTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    // Returning from the base SetUp early does not end this one, so an unset `cache_` has to be
    // checked before anything is built on it.
    if (!cache_) return;
    token_ = Stack().MintToken({.Subject = "alice"});
    std::shared_ptr<common::vault::Client> vault = *common::vault::NewClient(VaultSettings());
    service_ = std::make_shared<ProxyService>(cache_, items_, Log(), vault, nullptr);
    // Tests that pass `ctx_` act as alice; those that pass `bg_` have no token to log in with.
    ctx_ = common::auth::WithToken(bg_, token_);
  }

  // The caller's record as Vault holds it.
  boost::json::object Stored(const std::string& serverID) {
    // The record lies under the caller's Vault entity id, not under the subject "alice", so a
    // login is needed to learn the path.
    auto login = Stack().VaultLogin(token_);
    auto client = *common::vault::NewClient(VaultSettings());
    return Run([&]() -> asio::awaitable<boost::json::object> {
      (void)co_await client->AuthenticateJWT(ctx_);
      auto r = co_await client->Secret(ctx_, "users/" + login.EntityID + "/servers/" + serverID);
      // Any failure to read gives an empty object, so an unexpected one shows up as a mismatch in
      // the test's comparison.
      co_return r ? r->Data : boost::json::object{};
    });
  }

  common::Result<std::vector<SecretValue>> Store(std::string serverID,
                                                 std::vector<SecretValue> secrets,
                                                 std::optional<common::vault::SecretTemplate> t) {
    return Run([&]() { return service_->StoreUserSecret(ctx_, serverID, secrets, t); });
  }

  std::string token_;
  Context ctx_ = Context::Background();
  std::shared_ptr<ProxyService> service_;
};

TEST_F(UserSecretsTest, StoreValidatesByTheTemplateAndMergesIntoTheRecord) {
  auto tmpl = Template({"api_key", "region"});
  auto first = Store("srv-1", {{"region", "eu", "text"}}, tmpl);
  ASSERT_TRUE(first.ok()) << first.error().Message();

  // The repeated "api_key" checks that the last value wins, and "bogus" between the two checks
  // that a refused key does not stop the entries after it.
  std::vector<SecretValue> sent = {
      {"api_key", "k1", ""}, {"bogus", "x", ""}, {"api_key", "k2", ""}};
  auto second = Store("srv-1", sent, tmpl);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  ASSERT_EQ(second->size(), 3u);
  EXPECT_EQ((*second)[1].Key, "bogus");
  // "region" comes from the first store and "api_key" from the second, so this one comparison
  // covers the merge, the duplicate and the refused key.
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
  // The empty middle part shows that the listing holds back the value.
  for (const auto& s : *names) listed.push_back(s.Key + "|" + s.Value + "|" + s.Type);
  EXPECT_THAT(listed, UnorderedElementsAre("region||unknown", "api_key||unknown"));
}

TEST_F(UserSecretsTest, Refusals) {
  auto none = Store("srv-1", {{"a", "1", ""}}, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "secret template is required for validation");

  // With both keys refused there is nothing to write, which turns the per-key refusal into an
  // error for the whole call.
  auto invalid = Store("srv-1", {{"x", "1", ""}, {"y", "2", ""}}, Template({"api_key"}));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Message(), "no valid secrets provided: invalid keys: [x y]");

  auto unstored = Run([&]() { return service_->UserSecrets(ctx_, "srv-never"); });
  ASSERT_FALSE(unstored.ok());
  // Checked by error kind and not by text, because callers tell "nothing stored" from a failed
  // read by this kind.
  EXPECT_TRUE(common::Is(unstored.error(), ErrSecretNotFound)) << unstored.error().Message();

  auto anonymous = Run([&]() { return service_->UserSecrets(bg_, "srv-1"); });
  ASSERT_FALSE(anonymous.ok());
  EXPECT_THAT(anonymous.error().Message(),
              StartsWith("error while authenticating vault client, error:"));
}

// A hundred stores of different keys for one record at the same time all succeed and all end up
// in it: the check-and-set retries back off at random long enough for every one to land.
TEST_F(UserSecretsTest, ConcurrentStoresLoseNoKey) {
  std::vector<std::string> names;
  // The keys "k0" to "k99" are distinct, so the record must end up with exactly 100 entries.
  for (int i = 0; i < 100; ++i) names.push_back("k" + std::to_string(i));
  auto tmpl = Template(names);
  Run([&]() -> asio::awaitable<void> {
    // The spawn inside the decltype below is never evaluated; it only names the operation type
    // that the vector needs.
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, StoreOne(service_, ctx_, "", tmpl), asio::deferred));
    std::vector<Op> ops;
    for (const auto& n : names) {
      // Nothing starts here. The group launches the deferred operations together, so that many
      // stores read the same version and all but one of them must retry.
      ops.push_back(asio::co_spawn(ex, StoreOne(service_, ctx_, n, tmpl), asio::deferred));
    }
    auto [order, failures, results] =
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    // A store that ran out of retries returns its error here, so a failure is reported as such and
    // not just as a missing key.
    for (auto& err : results) EXPECT_FALSE(err) << err.Message();
  });
  auto stored = Stored("srv-busy");
  EXPECT_EQ(stored.size(), names.size()) << common::json::Marshal(stored);
}

TEST_F(UserSecretsTest, DiscoveryWithTemplateFillsTheUsersOwnLists) {
  auto& demo = StartDemo("keyed", devstack::AnswerMode::JSON);
  auto needs = Upstream("keyed", {demo.URL()});
  needs.RequiresSecrets = true;
  auto plain = Upstream("plain", {demo.URL()});
  StoreServers({needs, plain});
  auto tmpl = Template({"api_key"});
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
  EXPECT_FALSE(Run([&]() { return cache_->UserTools(bg_, "bob-id"); }));
  auto gone =
      Run([&]() { return service_->DiscoveryWithTemplate(ctx_, "bob-id", "srv-gone", tmpl); });
  EXPECT_EQ(gone.Message(), "server not found: srv-gone");
  auto untemplated = Run(
      [&]() { return service_->DiscoveryWithTemplate(ctx_, "bob-id", "srv-keyed", std::nullopt); });
  EXPECT_EQ(untemplated.Message(), "no secret templates available for discovery");
}

TEST_F(UserSecretsTest, BackgroundDiscoveryOnlyLogsItsFailure) {
  // No server is stored in this test, so "srv-gone" cannot be found and the discovery is bound to
  // fail.
  auto tmpl = Template({"api_key"});
  Run([&]() { return service_->StartDiscoveryWithTemplate(ctx_, "alice-id", "srv-gone", tmpl); });
  std::vector<boost::json::object> logged;
  // Ends with the first log entry, or after 200 rounds of 10 ms; the assertion below then reports
  // the timeout as a count of 0.
  for (int i = 0; i < 200 && logged.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    logged = Logged("Failed to discovery with template");
  }
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Field(logged[0], "user_id"), "alice-id");
  EXPECT_EQ(Field(logged[0], "error"), "server not found: srv-gone");
  Run([&]() { return service_->StopBackgroundTasks(); });
}

// A Vault whose read answer the test sets byte for byte; it logs in anybody as entity "e1" and
// keeps every write, answering it as a key/value version 2 engine with check-and-set would for
// a record at version `current` (or with `writeStatus` when that is not 200).
class ScriptedVault {
 public:
  // `readStatus` and `readBody` are sent as they stand and are not derived from `current`, so a
  // case must itself keep the version in the body and `current` in step, or set them apart on
  // purpose.
  struct Script {
    int readStatus = 200;
    std::string readBody;
    std::int64_t current = 0;
    int writeStatus = 200;
  };

  ScriptedVault()
      : server_([this](common::http::Router& r) {
          r.PUT("/v1/auth/jwt/login", [](common::http::RequestContext& c) -> asio::awaitable<void> {
            // The token is not looked at. The entity "e1" is what puts the records read below
            // under "users/e1/servers/".
            c.Data(200, "application/json",
                   R"({"auth":{"client_token":"vault-token","entity_id":"e1"}})");
            co_return;
          });
          r.GET("/v1/secret/data/*path",
                [this](common::http::RequestContext& c) -> asio::awaitable<void> {
                  // Handlers and the test's own calls may run on different threads, so all script
                  // and record access takes this lock. The handler does not suspend while holding
                  // it.
                  std::lock_guard lock(mu_);
                  // Keeps the request target as received, percent signs included, so that a test
                  // can check the escaping itself.
                  reads_.push_back(c.Request().target);
                  c.Data(script_.readStatus, "application/json", script_.readBody);
                  co_return;
                });
          r.PUT(
              "/v1/secret/data/*path",
              [this](common::http::RequestContext& c) -> asio::awaitable<void> {
                std::lock_guard lock(mu_);
                auto body = common::json::Parse(c.Request().body);
                // A body that does not parse is kept as an empty object, so that the number of
                // writes stays right; having no "options", it is then refused unless the script
                // sets another status.
                writes_.push_back(body ? body->as_object() : boost::json::object{});
                // A scripted failure comes before the version check, so it applies whatever
                // version the caller sends. The write has been recorded by then.
                if (script_.writeStatus != 200) {
                  c.Data(script_.writeStatus, "application/json",
                         R"({"errors":["permission denied"]})");
                  co_return;
                }
                // Missing "options" and "options" without "cas" both give null, which is refused
                // below: an unconditional write never succeeds here.
                const auto* cas = writes_.back().contains("options")
                                      ? writes_.back().at("options").as_object().if_contains("cas")
                                      : nullptr;
                // The version sent must be the one the record has now. At `current` 3 only cas 3
                // is accepted, and at 0, meaning no record yet, only cas 0.
                if (!cas || cas->as_int64() != script_.current) {
                  c.Data(
                      400, "application/json",
                      R"({"errors":["check-and-set parameter did not match the current version"]})");
                  co_return;
                }
                // A second write with the same cas is refused after this, as it would be when
                // another caller had written in between.
                ++script_.current;
                c.Data(200, "application/json", R"({"data":{"version":1}})");
                co_return;
              });
        }) {}

  // Forgets the earlier requests along with the script, so the counts a test reads afterwards
  // belong to this script alone.
  void Set(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
    writes_.clear();
    reads_.clear();
  }
  // Returns a copy made under the lock; a reference could change under the reader when another
  // request comes in.
  std::vector<boost::json::object> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::string> Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  common::vault::Config Settings() const {
    common::vault::Config c;
    // The port is asked of the running server, so the settings can only be taken once it has been
    // constructed.
    c.Address = "http://127.0.0.1:" + std::to_string(server_.Port());
    c.Timeout = 5s;
    c.MaxRetries = 0;
    c.JWTRole = "role";
    // The mount name "secret" must match the routes above: version 2 of the key/value engine
    // serves its records under "/v1/secret/data/".
    c.SecretEngine = {"kv", 2, "secret"};
    return c;
  }

 private:
  mutable std::mutex mu_;
  Script script_;
  std::vector<boost::json::object> writes_;
  std::vector<std::string> reads_;
  // Declared last on purpose: its handlers use the members above through `this`, so it must start
  // after they exist and be destroyed before they are.
  quorvex::testing::TestHTTPServer server_;
};

// What Vault may answer to the read of the caller's record, and what listing and storing then do.
// A deleted newest version (404 with its metadata) is written over with its version as the
// check-and-set version; an answer that holds no record is a failed read, never "nothing stored".
TEST_F(UserSecretsTest, VaultAnswersToReadingAndStoring) {
  // Declared before the service, so that it outlives the client that talks to it.
  ScriptedVault vault;
  auto service = std::make_shared<ProxyService>(
      cache_, items_, Log(), *common::vault::NewClient(vault.Settings()), nullptr);
  const auto ctx = common::auth::WithToken(bg_, "any-token");
  // Mount, "data", the entity from the scripted login and the server id "srv" make up the path
  // that the error texts quote.
  const std::string full = "secret/data/users/e1/servers/srv";
  const std::string readFailed = "failed to get secrets: failed to read secret from " + full + ": ";
  struct Case {
    std::string name;
    ScriptedVault::Script script;
    std::string listed;  // names, or the start of the error
    std::string stored;  // "cas=<n> data=<json>" of the one write, or the start of the error
    std::size_t writes;
  };
  // In the first case the record {"a":"1"} at version 3 gains "k" and is written with cas 3. A
  // plain 404 means no record, so cas is 0. The deleted one holds no data to merge, so "k" is
  // written alone with cas 4. In the last two cases `current` is 2 but the answer does not reveal
  // it, so the store cannot name the right version and its one write is refused.
  const std::vector<Case> cases = {
      {"200 record",
       {200, R"({"data":{"data":{"a":"1"},"metadata":{"version":3}}})", 3},
       "a",
       R"(cas=3 data={"a":"1","k":"v"})",
       1},
      {"404 empty", {404, R"({"errors":[]})", 0}, "not found", R"(cas=0 data={"k":"v"})", 1},
      {"404 deleted version",
       {404,
        R"({"data":{"data":null,"metadata":{"deletion_time":"2024-05-01T10:00:00Z","version":4}}})",
        4},
       "failed to get secrets: invalid secret format at " + full,
       R"(cas=4 data={"k":"v"})",
       1},
      {"403",
       {403, R"({"errors":["permission denied"]})", 0, 403},
       readFailed + "Error making API request. URL: GET ",
       "failed to store secrets: failed to write secret to " + full,
       1},
      {"not JSON",
       {200, "<html>oops</html>", 2},
       readFailed,
       "failed to store secrets: failed to write secret to " + full,
       1},
      {"200 without data",
       {200, R"({"warnings":null})", 2},
       readFailed + "the answer holds no data",
       "failed to store secrets: failed to write secret to " + full,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vault.Set(c.script);
    auto names = Run([&]() { return service->UserSecrets(ctx, "srv"); });
    // Three outcomes share the `listed` column: the names joined together, the words "not found"
    // for the error kind, or the start of any other error.
    if (names) {
      std::string got;
      for (const auto& n : *names) got += n.Key;
      EXPECT_EQ(got, c.listed);
    } else if (common::Is(names.error(), ErrSecretNotFound)) {
      EXPECT_EQ("not found", c.listed);
    } else {
      EXPECT_THAT(names.error().Message(), StartsWith(c.listed));
    }

    // Set a second time so that the store begins from the same state as the listing and only its
    // own requests are counted.
    vault.Set(c.script);
    auto stored = Run([&]() {
      return service->StoreUserSecret(ctx, "srv", {{"k", "v", ""}}, Template({"k"}));
    });
    auto writes = vault.Writes();
    // Has to be a fatal assertion, because `writes.back()` below needs at least one write.
    ASSERT_EQ(writes.size(), c.writes);
    if (stored) {
      const auto& w = writes.back();
      // Rebuilds the text of the `stored` column from the request body, so that version and merged
      // data are compared in one go.
      EXPECT_EQ("cas=" + common::json::Marshal(w.at("options").as_object().at("cas")) +
                    " data=" + common::json::Marshal(w.at("data")),
                c.stored);
    } else {
      EXPECT_THAT(stored.error().Message(), StartsWith(c.stored));
    }
  }
}

// The server id goes into the Vault path as one escaped segment: "?" starts no query and "#"
// cuts nothing off.
TEST_F(UserSecretsTest, ServerIdIsEscapedInTheVaultPath) {
  ScriptedVault vault;
  auto service = std::make_shared<ProxyService>(
      cache_, items_, Log(), *common::vault::NewClient(vault.Settings()), nullptr);
  const auto ctx = common::auth::WithToken(bg_, "any-token");
  // The answer only has to end the call; its result is dropped because the path asked for is what
  // counts.
  vault.Set({404, R"({"errors":[]})", 0});
  (void)Run([&]() { return service->UserSecrets(ctx, "a?version=1#b/c"); });
  // "?" becomes %3F, "#" becomes %23 and "/" becomes %2F, while "=" may stay in a path segment.
  // ElementsAre also requires that this was the only read.
  EXPECT_THAT(vault.Reads(), ElementsAre("/v1/secret/data/users/e1/servers/a%3Fversion=1%23b%2Fc"));
}

// Against the stand-in: a record whose newest version was deleted reads as no valid record, and
// the next store writes over it (it used to be refused on every attempt, for good).
TEST_F(UserSecretsTest, StoreAfterTheRecordWasDeleted) {
  auto tmpl = Template({"api_key", "region"});
  ASSERT_TRUE(Store("srv-del", {{"region", "eu", ""}}, tmpl).ok());
  auto login = Stack().VaultLogin(token_);
  Stack().VaultDelete(login.ClientToken, "users/" + login.EntityID + "/servers/srv-del");

  // The error differs from the one for a server that never had a record, where the kind is
  // ErrSecretNotFound.
  auto listed = Run([&]() { return service_->UserSecrets(ctx_, "srv-del"); });
  ASSERT_FALSE(listed.ok());
  EXPECT_THAT(listed.error().Message(),
              StartsWith("failed to get secrets: invalid secret format at"));

  auto again = Store("srv-del", {{"api_key", "k", ""}}, tmpl);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // "region" must not come back: the deleted version has no data to merge, so the record holds the
  // new key alone.
  EXPECT_EQ(Stored("srv-del"), (boost::json::object{{"api_key", "k"}}));
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
