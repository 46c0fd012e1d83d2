// The upstream sessions the proxy opens, against stateful MCP servers no one here wrote (the
// official SDK's reference server, and a small counter built with the SDK's server package):
// ended when done in `per_call`, bound to the client session in `per_client_session` (kept across
// calls and proxy processes, reopened once when the upstream lost it, replaced when the secrets
// change, ended with the client session), and the client's `DELETE /mcp`.
#include "mcp_endpoint_fixture.hpp"
#include "support/mcp_peers.hpp"

namespace quorvex::proxy::handler::testing {
namespace {

using ::testing::HasSubstr;
using Mode = config::UpstreamSessionMode;

// The arguments are spliced in as they stand, so `args` has to be valid JSON already, and `tool`
// must need no escaping. The doubled braces are fmt's spelling of literal ones: `Call("count")`
// gives `{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"count","arguments":{}}}`.
std::string Call(std::string_view tool, std::string_view args = "{}", int id = 7) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
      id, tool, args);
}

// A body without a result comes back as a marked string holding the whole body, so a failed
// comparison shows the JSON-RPC error the proxy sent. A result that lacks a first content item
// with text throws out of `at()` or `as_string()` and fails the test that way.
std::string ResultText(const json::value& body) {
  const auto* result = body.is_object() ? body.as_object().if_contains("result") : nullptr;
  if (!result) return "<no result: " + common::json::Marshal(body) + ">";
  return std::string(result->at("content").at(0).at("text").as_string());
}

class UpstreamSessionsTest : public MCPEndpointTest {
 protected:
  // The counter server behind the proxy as server "counter", its tool listed.
  void RegisterCounter(const quorvex::testing::CounterMCPServer& counter) {
    // `requiresSecrets_` is read here, so a test that wants it on has to set it before this call.
    auto s = service::testing::Upstream("counter", {counter.URL()});
    s.RequiresSecrets = requiresSecrets_;
    StoreServers({s});
    model::Tool t;
    t.Name = "count";
    t.ServerName = "counter";
    Run([&]() -> asio::awaitable<void> {
      // The tool goes straight into the cache under the server's name, without asking the upstream
      // for its list. Registering therefore opens no session, and the counts of opened sessions in
      // the tests stay exact.
      CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, {t}));
    });
  }
  // Waits until the ends queued by the front have gone out.
  void DrainEnds(std::size_t frontIndex = 0) {
    // Each front has an ender of its own, so a test with two fronts drains both. Ends are sent
    // after the call was answered, and statistics read without draining first could miss some of
    // them.
    auto& ender = *dispatcher(frontIndex).Upstream()->Client()->Ender();
    quorvex::testing::RunOn(server(frontIndex).Pool().Context(0),
                            ender.Drain(common::Context::Background().WithTimeout(10s)));
  }
  std::string Count(const std::string& token, const std::string& session,
                    std::size_t frontIndex = 0) {
    // The counter's number is the probe of these tests: it grows within one upstream session and
    // starts at 1 in a new one.
    return ResultText(Body(Post(Call("count"), token, session, {}, frontIndex)));
  }
  // A `DELETE /mcp` as the user of `token`.
  quorvex::testing::RawResponse Delete(const std::string& token, const std::string& session) {
    Headers h = {{"Authorization", "Bearer " + token}};
    // An empty session leaves the header out instead of sending it with an empty value; the "no
    // session header" case depends on that.
    if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
    return Send("DELETE", "", h);
  }
  bool requiresSecrets_ = false;
};

TEST_F(UpstreamSessionsTest, PerCallEveryCallAndListingEndsItsSession) {
  quorvex::testing::CounterMCPServer counter;
  RegisterCounter(counter);
  const auto token = Token("alice");
  const auto session = Open(token);
  // Twenty answers of 1 mean twenty separate upstream sessions; a session used twice would have
  // answered "count: 2".
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Count(token, session), "count: 1");
  // Discovery's listings end theirs too.
  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_)); });
  DrainEnds();
  // Discovery has a client of its own, separate from the front's, so its ends wait in another
  // queue and run on the fixture's pool.
  auto& discoveryEnder = *items_->MCP()->Ender();
  quorvex::testing::RunOn(pool_.Context(0),
                          discoveryEnder.Drain(common::Context::Background().WithTimeout(10s)));
  auto stats = counter.GetStats();
  // 20 calls and 1 listing make 21; opening the client session by itself opened nothing upstream.
  EXPECT_EQ(stats.opened, 21);
  EXPECT_EQ(stats.closed, 21);
  EXPECT_EQ(stats.open, 0);
}

TEST_F(UpstreamSessionsTest, BoundSessionKeepsItsStateAcrossCallsAndProxyProcesses) {
  // Two fronts stand in for two proxy processes, addressed below by the indexes 0 and 1.
  StartFront({.upstreamSessions = Mode::PerClientSession});
  AddFront({.upstreamSessions = Mode::PerClientSession});
  quorvex::testing::CounterMCPServer counter;
  RegisterCounter(counter);
  const auto token = Token("alice");
  const auto session = Open(token);
  EXPECT_EQ(Count(token, session, 0), "count: 1");
  // The second front continues at 2, so it found the upstream session that the first one opened
  // and shares it through common storage, not through its own memory.
  EXPECT_EQ(Count(token, session, 1), "count: 2");
  EXPECT_EQ(Count(token, session, 0), "count: 3");
  // Another client session gets its own upstream session.
  const auto other = Open(token, 1);
  EXPECT_EQ(Count(token, other, 1), "count: 1");
  // Nothing should be queued here. Draining first makes an end sent by mistake show up in the
  // numbers below.
  DrainEnds(0);
  DrainEnds(1);
  auto stats = counter.GetStats();
  // One upstream session for each of the two client sessions, both still open after five... four
  // calls in total: three on the first and one on the second.
  EXPECT_EQ(stats.opened, 2);
  EXPECT_EQ(stats.open, 2);
}

TEST_F(UpstreamSessionsTest, AnUpstreamThatLostTheSessionIsReinitializedOnce) {
  StartFront({.upstreamSessions = Mode::PerClientSession});
  // Held by pointer so that the server can be destroyed and replaced in the middle of the test.
  auto counter = std::make_unique<quorvex::testing::CounterMCPServer>();
  RegisterCounter(*counter);
  const auto token = Token("alice");
  const auto session = Open(token);
  EXPECT_EQ(Count(token, session), "count: 1");
  EXPECT_EQ(Count(token, session), "count: 2");
  // The upstream restarts on its port and knows no session any more.
  const int port = counter->Port();
  // The old server has to be gone before the new one is made, because both use the same port.
  counter.reset();
  counter = std::make_unique<quorvex::testing::CounterMCPServer>(port);
  // The client sees an ordinary result, not an error: the failed attempt is repeated on a new
  // session, where counting begins again.
  EXPECT_EQ(Count(token, session), "count: 1");
  // Reaching 2 shows that the replacement was kept for the client session; without that, this call
  // would need yet another session and answer 1.
  EXPECT_EQ(Count(token, session), "count: 2");
  // These statistics belong to the new server object alone, so 1 is the number of reopenings.
  EXPECT_EQ(counter->GetStats().opened, 1);
  EXPECT_FALSE(Logged("Upstream session no longer known, opening a new one").empty());
}

TEST_F(UpstreamSessionsTest, DeleteEndsTheClientSessionAndItsUpstreamSessions) {
  StartFront({.upstreamSessions = Mode::PerClientSession});
  quorvex::testing::CounterMCPServer counter;
  RegisterCounter(counter);
  const auto alice = Token("alice");
  const auto session = Open(alice);
  // This call creates the upstream session whose end is checked further down.
  EXPECT_EQ(Count(alice, session), "count: 1");

  // A missing header is an HTTP 400, while an unknown session is a JSON-RPC error under status
  // 200. Another user's session gets the same answer as an unknown one, so the reply does not
  // reveal that it exists. Bodies are compared to the byte, with the newline at the end.
  struct Case {
    std::string name, token, session;
    int status;
    std::string body;
  } refused[] = {
      {"no session header", alice, "", 400,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Bad Request: Mcp-Session-Id header is required"}})"
       "\n"},
      {"unknown session", alice, "no-such-session", 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"Session not found"}})"
       "\n"},
      {"someone else's session", Token("mallory"), session, 200,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"Session not found"}})"
       "\n"},
  };
  for (const auto& c : refused) {
    auto r = Delete(c.token, c.session);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // Counting on to 2 takes both the client session and its upstream session, so neither was
  // touched by the three refusals.
  EXPECT_EQ(Count(alice, session), "count: 2") << "a refused DELETE ended the session";

  auto ended = Delete(alice, session);
  EXPECT_EQ(ended.status, 200) << ended.body;
  DrainEnds();
  EXPECT_EQ(counter.GetStats().closed, 1);
  EXPECT_EQ(counter.GetStats().open, 0);
  // The stored binding has to go together with the sessions, or it would point at an upstream
  // session that has ended.
  EXPECT_TRUE(KeysMatching("session_upstreams:*").empty());
  auto after = Post(Call("count"), alice, session);
  EXPECT_THAT(after.body, HasSubstr("Session not found"));
}

TEST_F(UpstreamSessionsTest, TheUpstreamSessionsOfAnExpiredClientSessionAreEnded) {
  StartFront({.upstreamSessions = Mode::PerClientSession, .sessionTTL = 1s});
  quorvex::testing::CounterMCPServer counter;
  RegisterCounter(counter);
  const auto token = Token("alice");
  const auto session = Open(token);
  EXPECT_EQ(Count(token, session), "count: 1");
  EXPECT_EQ(counter.GetStats().open, 1);
  // The client session lives for 1 s, so after 1.5 s it has expired.
  std::this_thread::sleep_for(1500ms);
  // The sweep is run by hand with the current time, so the test does not wait for a schedule. It
  // reports how many upstream sessions it ended, here the single one opened above; the end itself
  // still has to be drained.
  auto ended = quorvex::testing::RunOn(
      server().Pool().Context(0),
      dispatcher().Upstream()->SweepExpired(bg_, std::chrono::system_clock::now()));
  EXPECT_EQ(ended, 1u);
  DrainEnds();
  EXPECT_EQ(counter.GetStats().open, 0);
}

TEST_F(UpstreamSessionsTest, NewSecretsOpenANewUpstreamSessionAndEndTheOld) {
  StartFront({.upstreamSessions = Mode::PerClientSession});
  quorvex::testing::CounterMCPServer counter;
  // Has to come before `RegisterCounter`, which copies the flag into the stored server.
  requiresSecrets_ = true;
  RegisterCounter(counter);
  // One required secret, sent to the upstream as the header `X-Api-Key`. The template is cached
  // under `srv-counter`, the same id that the vault path in `store` ends with.
  common::vault::SecretTemplate tmpl;
  common::vault::SecretSpec spec;
  spec.Name = "api_key";
  spec.Required = true;
  spec.Injection.Method = "header";
  spec.Injection.HeaderName = "X-Api-Key";
  tmpl.Secrets = {spec};
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "srv-counter", tmpl));
  });
  const auto token = Token("alice");
  // Logs in to the vault as the user and writes below that user's entity, so a second call
  // replaces the value the first one stored.
  auto store = [&](const std::string& value) {
    auto login = Stack().VaultLogin(token);
    Stack().VaultWrite(login.ClientToken, "users/" + login.EntityID + "/servers/srv-counter",
                       json::object{{"api_key", value}});
  };
  const auto session = Open(token);
  store("first");
  EXPECT_EQ(Count(token, session), "count: 1");
  EXPECT_EQ(Count(token, session), "count: 2");
  store("second");
  // The client session is unchanged, yet the count restarts: the changed secret alone made the
  // proxy open a new upstream session. The 2 that follows shows that the new one is kept in turn.
  EXPECT_EQ(Count(token, session), "count: 1");
  EXPECT_EQ(Count(token, session), "count: 2");
  DrainEnds();
  auto stats = counter.GetStats();
  // One session for each of the two secrets; the first was closed when it was replaced, and the
  // second is still bound.
  EXPECT_EQ(stats.opened, 2);
  EXPECT_EQ(stats.closed, 1);
  // What is kept in Redis names the secrets without holding them.
  for (const auto& key : KeysMatching("session_upstreams:*")) {
    EXPECT_THAT(Get(key), ::testing::Not(HasSubstr("second"))) << key;
  }
}

// Two hundred calls in each mode leave the reference server with no more sessions than before.
TEST_F(UpstreamSessionsTest, TheReferenceServerKeepsNoSessionOfOursInEitherMode) {
  quorvex::testing::ReferenceMCPServer everything;
  StoreServers({service::testing::Upstream("everything", {everything.URL()})});
  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_)); });
  for (Mode mode : {Mode::PerCall, Mode::PerClientSession}) {
    StartFront({.upstreamSessions = mode});
    const auto token = Token("alice");
    const auto session = Open(token);
    for (int i = 0; i < 200; ++i) {
      auto r = Post(Call("echo", R"({"message":"hi"})", i), token, session);
      // An assertion, not an expectation, so that a broken upstream stops the test at the first of
      // the 200 calls.
      ASSERT_THAT(ResultText(Body(r)), HasSubstr("hi")) << r.body;
    }
    // In this mode the upstream session outlives the calls and ends with the client session, so
    // the client has to delete that first. In `per_call` there is nothing left to end.
    if (mode == Mode::PerClientSession) {
      EXPECT_EQ(Delete(token, session).status, 200);
    }
    DrainEnds();
    // The listing made before the loop also opened a session, and its end is queued with
    // discovery's client, not with the front's.
    quorvex::testing::RunOn(pool_.Context(0), items_->MCP()->Ender()->Drain(bg_.WithTimeout(10s)));
    // The reference server logs a session's close once its DELETE was handled.
    EXPECT_EQ(everything.OpenSessions(), 0) << static_cast<int>(mode);
  }
}

}  // namespace
}  // namespace quorvex::proxy::handler::testing
