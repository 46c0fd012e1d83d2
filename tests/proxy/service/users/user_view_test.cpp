// The caller's view of the registry: which items and servers a user sees, and the secret status
// of each server, read from the stand-in Vault with the user's own login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/auth/user_context.hpp"
#include "proxy/service/service.hpp"
#include "proxy/service/upstream/discovery_test_fixture.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The id is derived from the name, so "a" is cached as "srv-a"; tools refer to a server by its
// name, while switches, templates and secrets use the id.
model::ServerStartedEvent Server(std::string name, std::vector<std::string> groups,
                                 bool available = true) {
  model::ServerStartedEvent s;
  // Must come before the move on the next line, which leaves `name` unusable.
  s.ID = "srv-" + name;
  s.Name = std::move(name);
  s.IsAvailable = available;
  s.Groups = std::move(groups);
  s.EndpointURLs = {"http://127.0.0.1:1"};
  return s;
}

model::Tool Tool(std::string name, std::string server) {
  model::Tool t;
  t.Name = std::move(name);
  t.ServerName = std::move(server);
  return t;
}

model::Prompt Prompt(std::string name, std::string server) {
  model::Prompt p;
  p.Name = std::move(name);
  p.ServerName = std::move(server);
  return p;
}

// A spec without an adapter counts on its own; one that names an adapter belongs to that adapter's
// group, which affects how the secret status is worked out.
common::vault::SecretSpec Spec(std::string name, bool required, std::string adapter = "") {
  common::vault::SecretSpec s;
  s.Name = std::move(name);
  s.Required = required;
  s.Adapter = std::move(adapter);
  s.Injection.Method = "header";
  s.Injection.HeaderName = "X-" + s.Name;
  return s;
}

class UserViewTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    // The base set-up may have ended early without a cache, and this function would still go on.
    if (!cache_) return;
    // The default service gets a null Vault client. The profile, tool and prompt tests do without
    // one; tests of the server list build theirs with WithVault.
    service_ = std::make_shared<ProxyService>(cache_, items_, Log(), nullptr, nullptr);
  }

  // A service whose Vault is the stand-in.
  std::shared_ptr<ProxyService> WithVault(common::vault::Config cfg) {
    std::shared_ptr<common::vault::Client> vault = *common::vault::NewClient(cfg);
    return std::make_shared<ProxyService>(cache_, items_, Log(), vault, nullptr);
  }

  // Hands over the address of `user`, so callers keep the User in a named local that lives as long
  // as the context. Without a token the context identifies the user but cannot log in to Vault.
  Context As(const common::auth::User& user, std::string token = "") {
    auto ctx = common::auth::WithUser(bg_, &user);
    return token.empty() ? ctx : common::auth::WithToken(ctx, std::move(token));
  }

  // The switch belongs to one user: other users still have the server on.
  void Disable(const std::string& userID, const std::string& serverID) {
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->SetServerEnabled(bg_, userID, serverID, false));
    });
  }

  std::shared_ptr<ProxyService> service_;
};

// Writes each tool as "name@server", because a tool is identified by both: "a1@a" and "a1@b" would
// be different tools.
std::vector<std::string> Names(const std::vector<model::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name + "@" + t.ServerName);
  return out;
}

TEST_F(UserViewTest, ProfileCopiesTheCallerAndNeedsOne) {
  common::auth::User alice{"u-1", "alice", "alice@example.com", {"admin"}, {"team-a"}, ""};
  auto pCtx = As(alice);
  auto p = Run([&]() { return service_->UserProfile(pCtx); });
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // Compares the whole JSON text, which also pins the field order and the forms of what was not
  // set: an empty string for "name" but null for "permissions".
  EXPECT_EQ(common::json::Marshal(model::ToJson(*p)),
            R"({"id":"u-1","username":"alice","email":"alice@example.com","name":"",)"
            R"("groups":["team-a"],"roles":["admin"],"permissions":null})");

  auto none = Run([&]() { return service_->UserProfile(bg_); });
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().Message(), StartsWith("user context not found: "));
  EXPECT_EQ(Logged("No user context found").size(), 1u);
  auto servers = Run([&]() { return service_->UserServers(bg_); });
  ASSERT_FALSE(servers.ok());
  EXPECT_THAT(servers.error().Message(), StartsWith("user context not found: "));
  auto tools = Run([&]() { return service_->UserTools(bg_); });
  ASSERT_FALSE(tools.ok());
  // The log count adds up over the test: one entry from the profile call, and one more from the
  // server and tool calls together.
  EXPECT_EQ(Logged("No user context found").size(), 2u);
}

// Group items first, in cached order; then the user's own items of switched-on servers that are
// still cached, unless a group item has the same name and server; each tool carries its server's
// identity and secret needs.
TEST_F(UserViewTest, ToolsCombineGroupItemsWithTheUsersOwn) {
  // The secret fields are set on server "a" only, so finding them on tool "a1" shows that they
  // were copied from its server.
  auto a = Server("a", {"team-a"});
  a.RequiresSecrets = true;
  a.SecretsRequiredFor = "execution";
  // Each server stands for one rule: "a" is the caller's group, "b" is open to all, "c" belongs to
  // another group, "d" is not available, and "e" is switched off below.
  StoreServers(
      {a, Server("b", {}), Server("c", {"team-b"}), Server("d", {}, false), Server("e", {})});
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(
        bg_, {Tool("a1", "a"), Tool("b1", "b"), Tool("c1", "c"), Tool("d1", "d")}));
    CO_ASSERT_NO_ERROR(
        co_await cache_->CacheUserTools(bg_, "u-1",
                                        {Tool("a1", "a"), Tool("mine", "c"), Tool("ghost", "gone"),
                                         Tool("off", "e"), Tool("d2", "d")}));
  });
  Disable("u-1", "srv-e");
  common::auth::User alice{"u-1", "alice", "", {}, {"team-a"}, ""};

  auto rCtx = As(alice);
  auto r = Run([&]() { return service_->UserTools(rCtx); });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Tools);
  // From the shared list "c1" falls to its group and "d1" to its unavailable server. From the
  // user's own list "a1" is a duplicate, "ghost" names a server that is not cached, and "off" is
  // on the disabled one. "mine" and "d2" stay, so neither group nor availability is applied to the
  // user's own items.
  EXPECT_THAT(Names(*r->Tools), ElementsAre("a1@a", "b1@b", "mine@c", "d2@d"));
  EXPECT_EQ(r->Total, 4);
  const auto& first = r->Tools->front();
  EXPECT_EQ(first.ServerID, "srv-a");
  EXPECT_TRUE(first.RequiresSecrets);
  EXPECT_EQ(first.SecretsRequiredFor, "execution");
  EXPECT_EQ((*r->Tools)[2].ServerID, "srv-c");

  // Without groups only the user's own items remain.
  common::auth::User loner{"u-1", "loner", "", {}, {}, ""};
  auto ownCtx = As(loner);
  auto own = Run([&]() { return service_->UserTools(ownCtx); });
  ASSERT_TRUE(own.ok());
  // "a1@a" now comes from the user's own list, as no group item stands in front of it. "b1" is
  // gone even though its server has no groups.
  EXPECT_THAT(Names(*own->Tools), ElementsAre("a1@a", "mine@c", "d2@d"));
}

// "tools" is always a list; "prompts" and "resources" keep the established null/empty forms.
TEST_F(UserViewTest, EmptyAnswersKeepTheirForms) {
  StoreServers({Server("a", {"team-a"})});
  common::auth::User member{"u-1", "m", "", {}, {"team-a"}, ""};
  common::auth::User outsider{"u-2", "o", "", {}, {"team-z"}, ""};
  common::auth::User loner{"u-3", "l", "", {}, {}, ""};

  struct Case {
    std::string name;
    std::optional<std::vector<model::Prompt>> shared;  // absent: nothing cached
    const common::auth::User* user;
    std::string prompts;
  };
  // The last two cases both end with no prompts but differ in form: a caller without groups gets
  // an empty list, while a filter that drops everything gives null.
  std::vector<Case> cases = {
      {"shared list missing", std::nullopt, &member, "null"},
      {"shared list empty", std::vector<model::Prompt>{}, &member, "[]"},
      {"user without groups", std::vector{Prompt("p", "a")}, &loner, "[]"},
      {"filter keeps nothing", std::vector{Prompt("p", "a")}, &outsider, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind. The list is written straight to Redis, so that an
    // empty list and an absent key are two distinct starting points.
    Run([&]() -> asio::awaitable<void> {
      (void)co_await redis_->Del(bg_, {"proxy:prompts:list", "proxy:tools:list"});
      if (c.shared) {
        CO_ASSERT_NO_ERROR(co_await redis_->Set(bg_, "proxy:prompts:list",
                                                common::json::Marshal(model::ToJson(*c.shared))));
      }
    });
    auto promptsCtx = As(*c.user);
    auto prompts = Run([&]() { return service_->UserPrompts(promptsCtx); });
    ASSERT_TRUE(prompts.ok());
    EXPECT_EQ(common::json::Marshal(model::ToJson(*prompts)),
              R"({"prompts":)" + c.prompts + R"(,"total":0})");
    auto toolsCtx = As(*c.user);
    auto tools = Run([&]() { return service_->UserTools(toolsCtx); });
    ASSERT_TRUE(tools.ok());
    // The tools key is deleted in each round, so the answer has to be an empty list for all three
    // users.
    EXPECT_EQ(common::json::Marshal(model::ToJson(*tools)), R"({"tools":[],"total":0})");
  }
}

TEST_F(UserViewTest, ServersWithoutAnyCachedNeedNoVault) {
  common::vault::Config unreachable;
  // Stands for a Vault that cannot be reached, so any attempt to log in shows up as an error; the
  // short timeout limits how long that may take.
  unreachable.Address = "http://127.0.0.1:1";
  unreachable.Timeout = 2s;
  auto service = WithVault(unreachable);
  common::auth::User alice{"u-1", "alice", "", {}, {"team-a"}, ""};
  auto rCtx = As(alice, "a-token");
  auto r = Run([&]() { return service->UserServers(rCtx); });
  // Success here proves that no login was tried: with no servers cached the answer is ready before
  // Vault is needed.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_THAT(*r, IsEmpty());

  // One cached server is enough to bring on the login, even though this one is not marked as
  // requiring secrets.
  StoreServers({Server("a", {})});
  auto failedCtx = As(alice, "a-token");
  auto failed = Run([&]() { return service->UserServers(failedCtx); });
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(),
              StartsWith("error while authenticating vault client, error:"));
  EXPECT_EQ(Logged("error while authenticating vault client").size(), 1u);
}

TEST_F(UserViewTest, ServersCarryTheUsersSwitchAndSecretStatus) {
  // Two identities are in play: the token leads to the Vault entity that owns the secrets, while
  // the id "alice-id" in the User below selects the switches.
  auto token = Stack().MintToken({.Subject = "alice", .Groups = {"team-a"}});
  auto login = Stack().VaultLogin(token);
  // Writes straight to Vault and so past the template check of the service, which lets the test
  // store any record it likes.
  auto store = [&](const std::string& server, boost::json::object data) {
    Stack().VaultWrite(login.ClientToken, "users/" + login.EntityID + "/servers/" + server, data);
  };

  auto needs = [](std::string name) {
    auto s = Server(std::move(name), {});
    s.RequiresSecrets = true;
    return s;
  };
  auto untemplated = needs("untemplated");
  // This server gets no template, so nothing can be worked out for it; the preset value shows
  // whether the list is then left as it was.
  untemplated.ConfiguredAdapters = {"kept"};
  StoreServers({needs("complete"), needs("partial"), needs("nothing-stored"), needs("adapters"),
                untemplated, Server("plain", {}), Server("team-b-only", {"team-b"}),
                Server("team-a-too", {"team-a", "team-c"})});
  Run([&]() -> asio::awaitable<void> {
    common::vault::SecretTemplate required;
    // One required and one optional secret, so a record with only "region" is there but not
    // complete.
    required.Secrets = {Spec("api_key", true), Spec("region", false)};
    common::vault::SecretTemplate adapters;
    // Both are required, but each for its own adapter, so storing one of them completes one
    // adapter.
    adapters.Secrets = {Spec("gh_token", true, "github"), Spec("gl_token", true, "gitlab")};
    for (auto id : {"srv-complete", "srv-partial", "srv-nothing-stored"}) {
      CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, id, required));
    }
    CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "srv-adapters", adapters));
  });
  store("srv-complete", {{"api_key", "k"}});
  store("srv-partial", {{"region", "eu"}});
  // Only the gitlab secret is stored, which must be enough for the server to count as ready.
  store("srv-adapters", {{"gl_token", "t"}});
  store("srv-untemplated", {{"api_key", "k"}});
  Disable("alice-id", "srv-plain");

  common::auth::User alice{"alice-id", "alice", "", {}, {"team-a"}, ""};
  auto rCtx = As(alice, token);
  auto withVault = WithVault(VaultSettings());
  auto r = Run([&]() { return withVault->UserServers(rCtx); });
  ASSERT_TRUE(r.ok()) << r.error().Message();

  std::map<std::string, model::ServerStartedEvent> byName;
  std::vector<std::string> order;
  for (const auto& s : *r) {
    order.push_back(s.Name);
    byName[s.Name] = s;
  }
  // The answer keeps the order in which the servers were stored. "team-b-only" is left out;
  // "team-a-too" stays because one shared group is enough.
  EXPECT_THAT(order, ElementsAre("complete", "partial", "nothing-stored", "adapters", "untemplated",
                                 "plain", "team-a-too"));
  // The status has three values: "unset" means that the question does not arise, which is not the
  // same as "no".
  auto status = [&](const std::string& name) {
    auto& s = byName[name];
    return s.HasRequiredSecrets ? (*s.HasRequiredSecrets ? "yes" : "no") : "unset";
  };
  EXPECT_EQ(status("complete"), "yes");
  EXPECT_EQ(status("partial"), "no");
  EXPECT_EQ(status("nothing-stored"), "no");
  // The github token is missing, yet one complete adapter makes the status "yes", and only that
  // adapter is listed as configured.
  EXPECT_EQ(status("adapters"), "yes");
  EXPECT_THAT(byName["adapters"].ConfiguredAdapters, ElementsAre("gitlab"));
  // A secret is stored, but without a template there is nothing to measure it by, so the answer is
  // "no".
  EXPECT_EQ(status("untemplated"), "no");
  EXPECT_THAT(byName["untemplated"].ConfiguredAdapters, ElementsAre("kept"));
  EXPECT_EQ(status("plain"), "unset");
  // A switched-off server is still listed, with its switch shown as false; in the tool list the
  // user's own items of such a server are dropped.
  EXPECT_EQ(byName["plain"].Enabled, std::optional<bool>(false));
  EXPECT_EQ(byName["complete"].Enabled, std::optional<bool>(true));

  auto missing = Logged("Missing required secret");
  // The single entry is for "srv-partial". The absent github token is not reported, and
  // "srv-nothing-stored" is logged under the other message below.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(Field(missing[0], "server_id"), "srv-partial");
  EXPECT_EQ(Field(missing[0], "secret"), "api_key");
  auto unread = Logged("Failed to get user secrets from Vault");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(Field(unread[0], "server_id"), "srv-nothing-stored");
  EXPECT_EQ(Field(unread[0], "entity_id"), login.EntityID);

  // A user without groups sees exactly the servers without groups.
  common::auth::User loner{"loner-id", "loner", "", {}, {}, ""};
  // Needs a token of its own, because the service logs in to Vault anew as whoever the context
  // names.
  auto lonerToken = Stack().MintToken({.Subject = "loner"});
  auto lCtx = As(loner, lonerToken);
  auto l = Run([&]() { return withVault->UserServers(lCtx); });
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::vector<std::string> seen;
  for (const auto& s : *l) seen.push_back(s.Name);
  // "team-a-too" drops out as well, since this user shares no group with it. "plain" would be
  // listed either way, as alice's switch does not count here.
  EXPECT_THAT(seen, ElementsAre("complete", "partial", "nothing-stored", "adapters", "untemplated",
                                "plain"));
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
