// The REST user API over HTTP: statuses, envelopes and messages of each route, with the registry
// in the test Redis and secrets in the stand-in Vault. A test filter stands in for authentication:
// it puts the user named by "X-Test-User" (and the bearer token) into the request context.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/auth/user_context.hpp"
#include "proxy/handler/user_handler.hpp"
#include "proxy/service/upstream/discovery_test_fixture.hpp"
#include "support/http_server_test_client.hpp"
#include "support/run_sync.hpp"

namespace quorvex::proxy::handler {
namespace {

using service::testing::DiscoveryTest;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class UserAPITest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    if (!cache_) return;
    token_ = Stack().MintToken({.Subject = "alice"});
    std::shared_ptr<common::vault::Client> vault = *common::vault::NewClient(VaultSettings());
    service_ = std::make_shared<service::ProxyService>(cache_, items_, Log(), vault, nullptr);
    handler_ = std::make_shared<UserHandler>(Log(), service_, vault, cache_);
    server_ = std::make_unique<quorvex::testing::TestHTTPServer>([this](common::http::Router& r) {
      auto group =
          r.Group("/v1/user", [](common::http::RequestContext& c) -> asio::awaitable<void> {
            std::string id(c.GetHeader("X-Test-User"));
            if (!id.empty()) {
              common::auth::User user{id, id, "", {}, {"team-a"}, ""};
              std::string auth(c.GetHeader("Authorization"));
              auto token = auth.size() > 7 ? auth.substr(7) : std::string();
              c.SetContext(
                  common::auth::WithToken(common::auth::WithUser(c.Context(), &user), token));
            }
            co_await c.Next();
          });
      handler_->Register(group);
    });
  }

  // The handlers ran on the server's I/O threads, so the Redis and Vault clients and the MCP
  // client of the discovery after a secret store hold connections there: they are closed, and the
  // work their closing posted has run, before those threads and contexts go.
  void TearDown() override {
    if (service_) Run([&]() { return service_->StopBackgroundTasks(); });
    handler_.reset();
    service_.reset();
    items_.reset();
    if (server_) {
      if (redis_) redis_->Close();
      quorvex::testing::Drain(server_->Pool());
      server_.reset();
    }
    DiscoveryTest::TearDown();
  }

  struct Answer {
    int status = 0;
    boost::json::value body;
  };

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              bool asUser = true) {
    quorvex::testing::RawHttpClient c(server_->Port());
    std::string req = method + " /v1/user" + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (asUser) req += "X-Test-User: alice-id\r\nAuthorization: Bearer " + token_ + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    auto r = c.Read();
    if (!r) return {};
    auto v = common::json::Parse(r->body);
    return {r->status, v ? *v : boost::json::value(r->body)};
  }

  static std::string Error(const Answer& a) {
    const auto* e = a.body.is_object() ? a.body.as_object().if_contains("error") : nullptr;
    if (!e) return "<no error: " + common::json::Marshal(a.body) + ">";
    return std::string(e->at("type").as_string()) + " " + std::string(e->at("message").as_string());
  }
  static std::string Data(const Answer& a) {
    if (!a.body.is_object() || !a.body.as_object().contains("data")) return "<no data>";
    return common::json::Marshal(a.body.at("data"));
  }

  std::string token_;
  std::shared_ptr<service::ProxyService> service_;
  std::shared_ptr<UserHandler> handler_;
  std::unique_ptr<quorvex::testing::TestHTTPServer> server_;
};

TEST_F(UserAPITest, SwitchesAndAdapters) {
  auto off = Call("PUT", "/servers/srv-1/enabled", "{}");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(Data(off), R"({"server_id":"srv-1","enabled":false})");
  EXPECT_FALSE(Run([&]() { return cache_->IsServerEnabled(bg_, "alice-id", "srv-1"); }));
  EXPECT_EQ(Data(Call("PUT", "/servers/srv-1/enabled", R"({"enabled":true})")),
            R"({"server_id":"srv-1","enabled":true})");

  struct Case {
    std::string name, method, path, body;
    bool asUser;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"wrong type", "PUT", "/servers/srv-1/enabled", R"({"enabled":"yes"})", true, 400,
       "validation_error Invalid request body"},
      {"empty body", "PUT", "/servers/srv-1/enabled", "", true, 400,
       "validation_error Invalid request body"},
      {"no user on a switch", "PUT", "/servers/srv-1/enabled", "{}", false, 401,
       "unauthorized User context not found"},
      {"no user on tools", "GET", "/tools", "", false, 500,
       "internal_error Failed to get user tools"},
      {"no user on adapters", "GET", "/servers/srv-1/adapters", "", false, 401,
       "unauthorized User context not found"},
      {"no user on the profile", "GET", "/profile", "", false, 401,
       "unauthorized Failed to get user profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call(c.method, c.path, c.body, c.asUser);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(Error(a), c.error);
  }

  auto absent = Call("POST", "/servers/srv-1/adapters", "{}");
  EXPECT_EQ(Data(absent), R"({"server_id":"srv-1","adapters":null})");
  EXPECT_EQ(Data(Call("GET", "/servers/srv-1/adapters")), R"({"server_id":"srv-1","adapters":[]})");
  Call("POST", "/servers/srv-1/adapters", R"({"adapters":["github","gitlab"]})");
  EXPECT_EQ(Data(Call("GET", "/servers/srv-1/adapters")),
            R"({"server_id":"srv-1","adapters":["github","gitlab"]})");
}

TEST_F(UserAPITest, Secrets) {
  common::vault::SecretTemplate tmpl;
  common::vault::SecretSpec key;
  key.Name = "api_key";
  key.Required = true;
  key.Injection.Method = "header";
  key.Injection.HeaderName = "X-Api-Key";
  tmpl.Secrets = {key};
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "srv-1", tmpl));
  });

  auto unset = Call("GET", "/secrets/srv-1");
  EXPECT_EQ(unset.status, 404);
  EXPECT_EQ(Error(unset), "not_found No secrets configured for this server");

  struct Case {
    std::string name, path, body;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"not JSON", "/secrets/srv-1", "{", 400, "validation_error Invalid request body"},
      {"no secrets", "/secrets/srv-1", R"({"secrets":[]})", 400,
       "validation_error Secret(s) required"},
      {"no template", "/secrets/srv-other", R"({"secrets":[{"key":"api_key","value":"v"}]})", 400,
       "validation_error Secret template not found for this server"},
      {"only keys outside the template", "/secrets/srv-1",
       R"({"secrets":[{"key":"bogus","value":"v"}]})", 500,
       "internal_error Failed to store secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(Error(a), c.error);
  }
  EXPECT_EQ(Logged("Failed to decode secret request").size(), 1u);

  auto stored =
      Call("POST", "/secrets/srv-1",
           R"({"secrets":[{"key":"api_key","value":"s3cret"},{"key":"bogus","value":"v"}]})");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(Data(stored), R"([{"key":"api_key","value":"s3cret","type":""},)"
                          R"({"key":"bogus","value":"v","type":""}])");
  auto listed = Call("GET", "/secrets/srv-1");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(Data(listed), R"([{"key":"api_key","value":"","type":"unknown"}])");
  // The server is not cached: the background discovery fails, and only in the log.
  std::vector<boost::json::object> failed;
  for (int i = 0; i < 200 && failed.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    failed = Logged("Failed to discovery with template");
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(Field(failed[0], "error"), "server not found: srv-1");
  EXPECT_EQ(sink_->Text().find("s3cret"), std::string::npos);
}

// A registry that cannot be read is a failure, not an empty list: with Redis gone, every list
// of the caller's answers 500.
TEST_F(UserAPITest, ARegistryThatCannotBeReadIsAFailureNotAnEmptyList) {
  redis_->Close();
  for (std::string what : {"tools", "prompts", "resources", "servers"}) {
    auto r = Call("GET", "/" + what);
    EXPECT_EQ(r.status, 500) << what;
    EXPECT_EQ(Error(r), "internal_error Failed to get user " + what) << what;
  }
}

// Per-user keys join the user id and the server id with ":". Without the refusal, user "eve"
// switching server "x:y" would write the key of user "eve:x" and server "y".
TEST_F(UserAPITest, ServerIdsWithAColonAreRefusedEverywhere) {
  struct Case {
    std::string method, path, body;
  };
  const std::vector<Case> cases = {
      {"GET", "/secrets/x:y", ""},
      {"POST", "/secrets/x:y", R"({"secrets":[{"key":"k","value":"v"}]})"},
      {"PUT", "/servers/x:y/enabled", "{}"},
      {"POST", "/servers/x:y/adapters", R"({"adapters":["a"]})"},
      {"GET", "/servers/x:y/adapters", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(Error(a), "validation_error Server ID must not contain ':'");
  }
  // Nothing was written under the other user's keys (nor anyone's).
  EXPECT_THAT(KeysMatching("adapters:*"), ::testing::IsEmpty());
  EXPECT_THAT(KeysMatching("proxy:user_server_prefs:*"), ::testing::IsEmpty());
}

// Storing secrets for a listed server whose groups the caller does not share is refused with the
// answer of a server without a template, so its existence is not revealed, and its items never
// reach the caller's own lists through the discovery a store sets off.
TEST_F(UserAPITest, SecretsForARestrictedServerAreRefusedAsForAnUnknownOne) {
  auto& demo = StartDemo("secretive", devstack::AnswerMode::JSON);
  auto restricted = service::testing::Upstream("secretive", {demo.URL()});
  restricted.ID = "srv-restricted";
  restricted.Groups = {"ops"};
  restricted.RequiresSecrets = true;
  auto open = service::testing::Upstream("shared", {demo.URL()});
  open.ID = "srv-shared";
  open.Groups = {"ops", "team-a"};
  open.RequiresSecrets = true;
  StoreServers({restricted, open});
  common::vault::SecretTemplate tmpl;
  common::vault::SecretSpec key;
  key.Name = "api_key";
  key.Injection.Method = "header";
  key.Injection.HeaderName = "X-Api-Key";
  tmpl.Secrets = {key};
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "srv-restricted", tmpl));
    CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "srv-shared", tmpl));
  });

  const std::string body = R"({"secrets":[{"key":"api_key","value":"v"}]})";
  auto refused = Call("POST", "/secrets/srv-restricted", body);
  auto unknown = Call("POST", "/secrets/srv-unknown", body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Error(refused), "validation_error Secret template not found for this server");
  EXPECT_EQ(common::json::Marshal(refused.body), common::json::Marshal(unknown.body));

  // A server the caller shares a group with is stored for as before.
  EXPECT_EQ(Call("POST", "/secrets/srv-shared", body).status, 200);
  std::optional<std::vector<model::Tool>> tools;
  for (int i = 0; i < 500 && !tools; ++i) {
    std::this_thread::sleep_for(10ms);
    tools = Run([&]() { return cache_->UserTools(bg_, "alice-id"); });
  }
  ASSERT_TRUE(tools.has_value());
  for (const auto& t : *tools) EXPECT_EQ(t.ServerName, "shared");
}

// What was stored while the caller could use a server is not read back once it is restricted:
// answered as for a server without secrets, as its store is refused as for an unknown one. And
// with a server list that cannot be read, a restricted server cannot be told apart: nothing is
// stored or read.
TEST_F(UserAPITest, SecretsOfRestrictedServersAreNotReadAndAnUnreadableListRefusesAll) {
  auto open = service::testing::Upstream("secretive", {"http://127.0.0.1:1"});
  open.ID = "srv-restricted";
  open.Groups = {"team-a"};
  StoreServers({open});
  common::vault::SecretTemplate tmpl;
  common::vault::SecretSpec key;
  key.Name = "api_key";
  tmpl.Secrets = {key};
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "srv-restricted", tmpl));
  });
  const std::string body = R"({"secrets":[{"key":"api_key","value":"v"}]})";
  ASSERT_EQ(Call("POST", "/secrets/srv-restricted", body).status, 200);
  ASSERT_EQ(Call("GET", "/secrets/srv-restricted").status, 200);

  auto restricted = open;
  restricted.Groups = {"ops"};
  StoreServers({restricted});
  auto refused = Call("GET", "/secrets/srv-restricted");
  auto unknown = Call("GET", "/secrets/srv-unknown");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(Error(refused), "not_found No secrets configured for this server");
  EXPECT_EQ(common::json::Marshal(refused.body), common::json::Marshal(unknown.body));

  StoreServers({open});
  MakeWrongType("proxy:servers:list");
  auto store = Call("POST", "/secrets/srv-restricted", body);
  EXPECT_EQ(store.status, 500);
  EXPECT_EQ(Error(store), "internal_error Failed to store secret");
  auto read = Call("GET", "/secrets/srv-restricted");
  EXPECT_EQ(read.status, 500);
  EXPECT_EQ(Error(read), "internal_error Failed to get secrets");
}

// A server id of dots alone would step through the caller's Vault path.
TEST_F(UserAPITest, ServerIdsOfDotsAloneAreRefused) {
  for (const std::string id : {".", ".."}) {
    for (const auto& [method, body] : std::initializer_list<std::pair<std::string, std::string>>{
             {"GET", ""}, {"POST", R"({"secrets":[{"key":"k","value":"v"}]})"}}) {
      SCOPED_TRACE(method + " " + id);
      auto a = Call(method, "/secrets/" + id, body);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(Error(a), "validation_error Server ID must not be '.' or '..'");
    }
  }
}

}  // namespace
}  // namespace quorvex::proxy::handler
