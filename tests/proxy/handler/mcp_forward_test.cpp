// Item calls forwarded upstream through the proxy over real HTTP: demo MCP servers in both
// framings, upstreams whose answers the test writes, groups, switches and instances, secrets
// from the Vault stand-in, and the event-stream reading of upstream answers.
#include <thread>

#include "common/http/url.hpp"
#include "mcp_endpoint_fixture.hpp"
#include "support/run_sync.hpp"
#include "tools/devstack/demo_mcp_host.hpp"

namespace quorvex::proxy::handler::testing {
namespace {

using devstack::AnswerMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The arguments are pasted in as raw JSON text and the tool name is not escaped, so both must
// already be valid where they stand. The default id 7 is the one the scripted upstreams write into
// their answers; a call with another id would not match those.
std::string Call(std::string_view tool, std::string_view args, int id = 7) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})",
      id, tool, args);
}

// The text of the first content item of a tool result.
std::string ResultText(const json::value& body) {
  // A body without a result, such as an error answer, comes back as a marker holding the whole
  // body. The caller's comparison then fails with the real answer in its message, where a chain of
  // at() calls would have thrown.
  const auto* result = body.is_object() ? body.as_object().if_contains("result") : nullptr;
  if (!result) return "<no result: " + common::json::Marshal(body) + ">";
  return std::string(result->at("content").at(0).at("text").as_string());
}

// Offers two ways to make a server's items callable. Register runs the proxy's own discovery
// against live demo servers, while RegisterScripted writes one tool straight into the shared list,
// so a test can pair it with an upstream whose answers it sets itself.
class ForwardTest : public MCPEndpointTest {
 protected:
  // Demo servers behind the proxy, their items discovered into the shared lists.
  void Register(const std::vector<model::ServerStartedEvent>& servers) {
    StoreServers(servers);
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_));
      CO_ASSERT_NO_ERROR(co_await items_->RefreshPrompts(bg_));
      CO_ASSERT_NO_ERROR(co_await items_->RefreshResources(bg_));
    });
  }
  // One tool "t" of server "scripted" at `url`.
  void RegisterScripted(const std::string& url, std::vector<std::string> more = {}) {
    // The order of the URLs is kept, `url` first and then `more`: the sticky-session test relies
    // on an instance's position in this list being its index.
    auto s = service::testing::Upstream("scripted", {url});
    s.EndpointURLs.insert(s.EndpointURLs.end(), more.begin(), more.end());
    StoreServers({s});
    model::Tool t;
    t.Name = "t";
    t.ServerName = "scripted";
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, {t}));
    });
  }
};

TEST_F(ForwardTest, CallsReachTheOwningServerInBothFramings) {
  auto& plain = StartDemo("plain", AnswerMode::JSON, "p_");
  auto& streamed = StartDemo("streamed", AnswerMode::SSE, "s_");
  // One URL is given bare and the other with "/mcp", so the calls below also show that either form
  // of endpoint is reached.
  Register({service::testing::Upstream("plain", {plain.URL()}),
            service::testing::Upstream("streamed", {streamed.URL() + "/mcp"})});
  const std::string alice = Token("alice");
  const std::string session = Open(alice);

  for (std::string prefix : {"p_", "s_"}) {
    // The id 11 differs from the helper's default, so finding it in the answer shows that it came
    // from this request. The angle brackets must return unescaped.
    auto echo = Post(Call(prefix + "echo", R"({"text":"hi <there>"})", 11), alice, session);
    EXPECT_EQ(echo.status, 200);
    // Holds for the streamed server too: with no notification ahead of the answer, the upstream's
    // event-stream framing is not passed on and the client gets plain JSON.
    EXPECT_EQ(echo.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(echo.headers.Get("Mcp-Session-Id"), session);
    auto body = Body(echo);
    EXPECT_EQ(body.at("id"), 11) << echo.body;
    EXPECT_EQ(ResultText(body), "hi <there>") << prefix;

    // The id is a string here, and must come back as the string "g", since JSON-RPC lets a client
    // use either strings or numbers.
    auto prompt = Post(R"({"jsonrpc":"2.0","id":"g","method":"prompts/get","params":{"name":")" +
                           prefix + R"(greeting","arguments":{"name":"Ann"}}})",
                       alice, session);
    EXPECT_THAT(prompt.body, HasSubstr("Please greet Ann warmly.")) << prefix;
    EXPECT_EQ(Body(prompt).at("id"), "g");

    const std::string server = prefix == "p_" ? "plain" : "streamed";
    auto read =
        Post(R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"demo://)" +
                 server + R"(/readme"}})",
             alice, session);
    EXPECT_THAT(read.body, HasSubstr("A demo MCP server")) << read.body;

    // An upstream JSON-RPC error passes through as it came.
    auto wrong = Post(Call(prefix + "echo", "{}", 12), alice, session);
    // The empty arguments leave out `text`, which the demo server rejects with -32602, invalid
    // params. Seeing that code here, and not the proxy's own -32603 or -32099, shows that the
    // error was not rewrapped.
    auto error = Body(wrong).at("error");
    EXPECT_EQ(error.at("code"), -32602) << wrong.body;
    EXPECT_THAT(std::string(error.at("message").as_string()), HasSubstr("text"));
  }
}

TEST_F(ForwardTest, UpstreamAnswersTable) {
  service::testing::ScriptedUpstream up;
  RegisterScripted(up.URL());
  const std::string alice = Token("alice");
  const std::string session = Open(alice);
  // The id equals the default of Call, as an answer must carry the id of the request it belongs
  // to. The member `extra` is there to be dropped: no expected answer below contains it.
  const std::string response = R"({"jsonrpc":"2.0","id":7,"result":{"ok":true},"extra":1})";
  // One row pairs what the upstream sends with what the client must receive. `status` is the
  // upstream's HTTP status; the client sees 200 in every row, failures being told in the JSON-RPC
  // body. `prefix` is set where the end of the message is left unchecked.
  struct Case {
    std::string name;
    int status;
    std::string contentType, body;
    std::string want;  // exact answer, or the prefix of a handler error
    bool prefix = false;
    // The client's Accept: by default it takes JSON and event streams.
    std::string accept = "application/json, text/event-stream";
  } cases[] = {
      {"a JSON answer, other members dropped", 200, "application/json", response,
       R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {"an event stream", 200, "text/event-stream",
       "event: message\r\nid: 1\r\ndata: " + response + "\r\n\r\nevent: message\ndata: later\n\n",
       R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {"notifications before the answer are relayed first, the answer ends the stream", 200,
       "text/event-stream",
       R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"
       "\n\n" +
           std::string(": keep-alive\n\n") + "data: " + response + "\n\n",
       "event: message\n"
       R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"
       "\n\nevent: message\n"
       R"(data: {"jsonrpc":"2.0","id":7,"result":{"ok":true}})"
       "\n"},
      {"notifications are skipped for a client that takes no event stream", 200,
       "text/event-stream",
       R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"
       "\n\n" +
           std::string("data: ") + response + "\n\n",
       R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})", false, "application/json"},
      {"an answer to another request", 200, "text/event-stream",
       R"(data: {"jsonrpc":"2.0","id":8,"result":{"ok":true}})"
       "\n\n",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"MCP server answered another request"}})"},
      {"an event over two data lines", 200, "text/event-stream",
       "data: {\"jsonrpc\":\"2.0\",\"id\":7,\ndata: \"result\":1}\n\n",
       R"({"jsonrpc":"2.0","id":7,"result":1})"},
      {"a stream without a closing blank line", 200, "text/event-stream", "data: " + response,
       R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"},
      {"an upstream error status", 500, "application/json", R"({"error":"boom"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"MCP server request failed"}})"},
      {"a body that is not JSON", 200, "application/json", "<html>",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32099,"message":"Handler error: )", true},
      {"a stream without any event", 200, "text/event-stream", ": only a comment\n\n",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32099,"message":"Handler error: no complete SSE event found"}})"},
      {"a stream of comments over the line limit", 200, "text/event-stream",
       [] {
         // Builds 101 comment lines, one more than the 100 the reader allows for one event, so the
         // read must fail before it gets to the data line behind them.
         std::string s;
         for (int i = 0; i < 101; ++i) s += ": comment\n";
         return s + "data: {}\n\n";
       }(),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32099,"message":"Handler error: exceeded max lines(100) while reading SSE event"}})"},
      {"a line over 64 KiB", 200, "text/event-stream", "data: " + std::string(70000, 'x') + "\n\n",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32099,"message":"Handler error: failed to read SSE stream: )",
       true},
  };
  // All rows share one upstream and one client session, so a failed answer in one row must not
  // spoil the calls of the next. Answer has to be set before the Post of its row, because the
  // upstream replies with whatever was set last.
  for (const auto& c : cases) {
    up.Answer(c.status, c.contentType, c.body);
    // The header is given for each row because it decides the framing: with the same upstream
    // stream, a client that accepts event streams gets the notification first, and one that
    // accepts only JSON gets the bare answer.
    auto r = Post(Call("t", R"({"q":1})"), alice, session, {{"Accept", c.accept}});
    EXPECT_EQ(r.status, 200) << c.name;
    if (c.prefix) {
      EXPECT_THAT(r.body, StartsWith(c.want)) << c.name;
    } else {
      // The newline added here ends a JSON answer. In the relayed-stream row, `want` already ends
      // in one newline, so this one makes the blank line that closes the last event.
      EXPECT_EQ(r.body, c.want + "\n") << c.name;
    }
  }
  // A request of the upstream's cannot reach a client that takes no event stream: it is answered
  // upstream at once, and the call goes on to its answer.
  up.Answer(200, "text/event-stream",
            R"(data: {"jsonrpc":"2.0","id":"ask-1","method":"roots/list"})"
            "\n\ndata: " +
                response + "\n\n");
  auto refused = Post(Call("t", R"({"q":1})"), alice, session, {{"Accept", "application/json"}});
  EXPECT_EQ(refused.body, R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})"
                          "\n");
  // The refusal travels as a request of its own to the upstream, so it is looked for among
  // everything the upstream received. The code -32601 is JSON-RPC's "method not found".
  bool answeredUpstream = false;
  for (const auto& r : up.ListRequests()) {
    answeredUpstream |= r.body.find(R"("id":"ask-1","error":{"code":-32601)") != std::string::npos;
  }
  EXPECT_TRUE(answeredUpstream);

  // The call went upstream unchanged, in a fresh upstream session, with the protocol headers.
  auto calls = up.ListRequests();
  // Has to be an ASSERT: with fewer than two requests, the unsigned subtraction below would wrap
  // around and index far outside the vector.
  ASSERT_GE(calls.size(), 2u);
  // The call is second to last because the refusal of "ask-1" follows it: the upstream asks within
  // its answer to the call, so the proxy can only reply after sending the call.
  const auto& last = calls[calls.size() - 2];
  // This is the id the upstream handed out, not the client's `session`: the two sessions have
  // separate ids, and the client's must not leak upstream.
  EXPECT_EQ(last.headers.Get("Mcp-Session-Id"), "scripted-session");
  EXPECT_EQ(last.headers.Get("mcp-protocol-version"), "2025-06-18");
  // Both types are offered upstream although this client accepted JSON only; the upstream may
  // choose its framing whatever the client takes.
  EXPECT_EQ(last.headers.Get("Accept"), "application/json,text/event-stream");
  // Unchanged in content, not byte for byte: Call writes `name` before `arguments`, while the
  // upstream gets `arguments` first.
  EXPECT_EQ(
      last.body,
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{"q":1},"name":"t"}})");
}

TEST_F(ForwardTest, AStreamWhoseFirstEventIsLateTimesOut) {
  // Headers at once, then nothing for longer than the limit of one event.
  service::testing::StreamingUpstream slow(
      "slow-session", [](common::http::RequestContext& c) -> asio::awaitable<void> {
        (void)co_await c.Write(": open\n\n");
        // Far past the limit: a reader that does not bound its own wait gets
        // this event.
        (void)co_await common::runtime::SleepFor(c.Context(), 20s);
        (void)co_await c.Write("data: {\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n\n");
      });
  // The comment the upstream writes at once is no event, so it does not end the wait. The answer
  // has to come from the 5 s limit, well before the event that follows the 20 s pause; without the
  // limit an empty result would arrive and the comparison would fail.
  RegisterScripted(slow.URL());
  auto r = Post(Call("t", "{}"), Token("alice"));
  EXPECT_EQ(
      r.body,
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32099,"message":"Handler error: timeout reading SSE event after 5s"}})"
      "\n");
}

// Walks through the reasons a call is stopped before it reaches an upstream, each with its own
// code or message: group not permitted, server switched off, server unknown, and server known but
// without an endpoint.
TEST_F(ForwardTest, GroupsSwitchesAndMissingServers) {
  service::testing::ScriptedUpstream up;
  up.Answer(200, "application/json", R"({"jsonrpc":"2.0","id":7,"result":{}})");
  auto s = service::testing::Upstream("scripted", {up.URL()});
  s.Groups = {"team-a"};
  StoreServers({s});
  model::Tool t, orphan;
  t.Name = "t";
  t.ServerName = "scripted";
  orphan.Name = "orphan";
  // No server of this name is stored, so the tool is in the list while its owner cannot be found.
  orphan.ServerName = "gone";
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, {t, orphan}));
  });

  auto denied = Post(Call("t", "{}"), Token("bob", {"team-b"}));
  EXPECT_EQ(
      denied.body,
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32014,"message":"Authorization failed","data":)"
      R"({"authorization_server":"","context":"user:bob","error_description":"access denied: group not permitted for server scripted"}}})"
      "\n");
  // One shared group is enough: "team-b" alone was refused above, and adding "team-a" lets the
  // same user through.
  EXPECT_EQ(Body(Post(Call("t", "{}"), Token("bob", {"team-b", "team-a"}))).at("result"),
            json::object());

  Run([&]() -> asio::awaitable<void> {
    // The switch is kept per user and by server ID, "srv-scripted", whereas the tool refers to its
    // server by name, "scripted".
    CO_ASSERT_NO_ERROR(co_await cache_->SetServerEnabled(bg_, "carol", "srv-scripted", false));
  });
  EXPECT_EQ(Post(Call("t", "{}"), Token("carol")).body,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"server is disabled"}})"
            "\n");
  EXPECT_EQ(Post(Call("orphan", "{}"), Token("carol")).body,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"server not available"}})"
            "\n");

  // Stores the server again under the same name, now with no URL. The call below is made as
  // another user because carol's switch is still off and would answer "server is disabled"
  // instead.
  StoreServers({service::testing::Upstream("scripted", {})});
  EXPECT_EQ(
      Post(Call("t", "{}"), Token("dave")).body,
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"server endpoint not available"}})"
      "\n");
}

// A token whose user_id differs from its subject: the session, the switches and the user's own
// items are the user_id's, so a server switched off through the user API is off for calls too.
// The groups checked are those of the token that calls, not those the session began with. A
// registry Redis cannot give answers an internal error, not "no mcp servers available".
TEST_F(ForwardTest, ACallIsTheTokensUsersWithTheTokensGroups) {
  service::testing::ScriptedUpstream up;
  up.Answer(200, "application/json", R"({"jsonrpc":"2.0","id":7,"result":{}})");
  auto s = service::testing::Upstream("scripted", {up.URL()});
  s.Groups = {"team-a"};
  StoreServers({s});
  model::Tool t;
  t.Name = "t";
  t.ServerName = "scripted";
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, {t}));
  });
  auto token = [&](std::vector<std::string> groups) {
    // Subject and user ID differ on purpose. Everything below is set under "erin", so code that
    // looked things up by "sub-7" would miss the switch and the user's own items.
    return Stack().MintToken({.Subject = "sub-7", .UserID = "erin", .Groups = std::move(groups)});
  };
  const std::string member = token({"team-a"});
  const std::string session = Open(member);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(Body(Post(Call("t", "{}"), member, session)).at("result"), json::object());

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->SetServerEnabled(bg_, "erin", "srv-scripted", false));
  });
  EXPECT_EQ(Post(Call("t", "{}"), member, session).body,
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"server is disabled"}})"
            "\n");
  Run([&]() -> asio::awaitable<void> {
    // Switched on again so that the next refusal can only come from the groups.
    CO_ASSERT_NO_ERROR(co_await cache_->SetServerEnabled(bg_, "erin", "srv-scripted", true));
  });

  // Taken out of every group: the session still remembers team-a, the call must not.
  auto removed = Body(Post(Call("t", "{}"), token({}), session));
  EXPECT_EQ(removed.at("error").at("code"), -32014) << removed;
  // The first token still works in the same session, so the refusal above depended on the calling
  // token and left the session unharmed.
  EXPECT_EQ(Body(Post(Call("t", "{}"), member, session)).at("result"), json::object());

  // Redis refuses a read command on a key holding another type, which makes the lookup of the
  // user's own tools fail. This comes last because the key stays broken for erin's later calls.
  MakeWrongType("proxy:user_tools:erin");
  EXPECT_EQ(
      Post(Call("t", "{}"), member, session).body,
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Failed to get MCP servers"}})"
      "\n");
}

// A read of a URI no server lists goes to the first server with a resource template that
// produces it; a completion goes to the server of the prompt, resource template or resource its
// reference names.
TEST_F(ForwardTest, ReadsByTemplateAndCompletionsReachTheServerTheyName) {
  service::testing::ScriptedUpstream one, two, three;
  const std::pair<service::testing::ScriptedUpstream*, std::string> upstreams[] = {
      {&one, "one"}, {&two, "two"}, {&three, "three"}};
  for (const auto& [up, name] : upstreams) {
    // Each upstream answers with its own name, so the result alone tells which server the proxy
    // picked.
    up->Answer(200, "application/json",
               R"({"jsonrpc":"2.0","id":7,"result":{"server":")" + name + R"("}})");
  }
  StoreServers({service::testing::Upstream("one", {one.URL()}),
                service::testing::Upstream("two", {two.URL()}),
                service::testing::Upstream("three", {three.URL()})});
  using service::testing::PromptOf;
  using service::testing::ResourceOf;
  using service::testing::TemplateOf;
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(
        co_await cache_->CacheResourceList(bg_, {ResourceOf("demo://x/listed", "three")}));
    // "demo://x/5" fits both shared templates: the first in list order wins.
    CO_ASSERT_NO_ERROR(co_await cache_->CacheResourceTemplateList(
        bg_, {TemplateOf("demo://x/{id}", "one"), TemplateOf("demo://{kind}/{id}", "two"),
              TemplateOf("mine://{id}", "one")}));
    CO_ASSERT_NO_ERROR(co_await cache_->CacheUserResourceTemplates(
        bg_, "alice", {TemplateOf("own://{id}", "three"), TemplateOf("mine://{id}", "three")}));
    CO_ASSERT_NO_ERROR(co_await cache_->CachePromptList(bg_, {PromptOf("ask", "one")}));
    CO_ASSERT_NO_ERROR(co_await cache_->CacheUserPrompts(bg_, "alice", {PromptOf("ask", "two")}));
  });
  const std::string alice = Token("alice");
  const std::string session = Open(alice);
  auto read = [](std::string uri) {
    return R"({"jsonrpc":"2.0","id":7,"method":"resources/read","params":{"uri":")" + uri +
           R"("}})";
  };
  // `ref` is inserted as raw JSON, without quotes around it, so that a row can also send something
  // that is not an object, such as the string "ask".
  auto complete = [](std::string ref) {
    return R"({"jsonrpc":"2.0","id":7,"method":"completion/complete","params":{"ref":)" + ref +
           R"(,"argument":{"name":"id","value":"4"}}})";
  };
  struct Case {
    std::string name, body;
    std::string server;  // empty: no server
  } cases[] = {
      {"a listed URI goes to its server before any template", read("demo://x/listed"), "three"},
      {"the first shared template that fits", read("demo://x/5"), "one"},
      {"a later template when the first does not fit", read("demo://y/5"), "two"},
      {"a value with a reserved character fits no template", read("demo://y/5/6"), ""},
      {"the user's own templates after the shared ones", read("own://9"), "three"},
      {"a shared template before the user's own", read("mine://9"), "one"},
      {"no template fits", read("other://1"), ""},
      {"a prompt: the user's own first", complete(R"({"type":"ref/prompt","name":"ask"})"), "two"},
      {"a template by its URI template",
       complete(R"({"type":"ref/resource","uri":"demo://{kind}/{id}"})"), "two"},
      {"a user's template by its URI template",
       complete(R"({"type":"ref/resource","uri":"own://{id}"})"), "three"},
      {"a listed resource by its URI",
       complete(R"({"type":"ref/resource","uri":"demo://x/listed"})"), "three"},
      {"a template's URI template is not matched as a URI",
       complete(R"({"type":"ref/resource","uri":"demo://x/{other}"})"), ""},
      {"an unknown prompt", complete(R"({"type":"ref/prompt","name":"nope"})"), ""},
      {"a reference of another type", complete(R"({"type":"ref/tool","name":"ask"})"), ""},
      {"a reference that is no object", complete(R"("ask")"), ""},
  };
  for (const auto& c : cases) {
    auto r = Post(c.body, alice, session);
    if (c.server.empty()) {
      EXPECT_EQ(
          r.body,
          R"({"jsonrpc":"2.0","id":7,"error":{"code":404,"message":"no mcp servers available"}})"
          "\n")
          << c.name;
    } else {
      EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":7,"result":{"server":")" + c.server +
                            R"("}})"
                            "\n")
          << c.name;
    }
  }
  // The upstreams got the client's messages as they were sent.
  std::size_t completions = 0;
  for (auto* up : {&one, &two, &three}) {
    for (const auto& r : up->ListRequests()) {
      if (r.body.find(R"("method":"completion/complete")") == std::string::npos) continue;
      ++completions;
      EXPECT_THAT(r.body, HasSubstr(R"("argument":{"name":"id","value":"4"})")) << r.body;
    }
  }
  // Four of the completion rows name a server: the prompt, the two templates and the listed
  // resource. The other four must not have reached any upstream.
  EXPECT_EQ(completions, 4u);
  // Only the two malformed references are logged, the one of type "ref/tool" and the bare string.
  // An unknown prompt or URI is well formed and merely finds no server.
  EXPECT_EQ(Logged("Missing or invalid reference in completion/complete request").size(), 2u);
}

// The tools/call requests an upstream received.
std::size_t Calls(const service::testing::ScriptedUpstream& u) {
  std::size_t n = 0;
  for (const auto& r : u.ListRequests()) {
    // Other requests, such as those that open the upstream session, are left out, so the count is
    // that of forwarded calls alone.
    if (r.body.find(R"("method":"tools/call")") != std::string::npos) ++n;
  }
  return n;
}

// The hash of the sticky choice, written out independently: h = (h * 31 + c) mod n.
std::size_t Expected(const std::string& session, std::size_t n) {
  // Reducing at each step gives the same remainder as reducing once at the end, without overflow
  // on long ids. For "ab" and n = 3: 97 mod 3 = 1, then (31 + 98) mod 3 = 0, so instance 0. `n`
  // must not be zero, and the bytes are read as unsigned so that none counts as negative.
  std::size_t h = 0;
  for (unsigned char c : session) h = (h * 31 + c) % n;
  return h;
}

TEST_F(ForwardTest, ASessionSticksToOneOfSeveralInstances) {
  service::testing::ScriptedUpstream a, b, c;
  for (auto* u : {&a, &b, &c}) {
    u->Answer(200, "application/json", R"({"jsonrpc":"2.0","id":7,"result":{}})");
  }
  // The same instance with and without the "/mcp" ending.
  RegisterScripted(a.URL() + "/mcp", {b.URL(), c.URL() + "/mcp"});
  // Listed in the order the URLs were registered, so that index i here is the index the hash
  // yields.
  service::testing::ScriptedUpstream* all[] = {&a, &b, &c};
  const std::string alice = Token("alice");
  std::set<std::size_t> used;
  for (int s = 0; s < 6; ++s) {
    const std::string session = Open(alice);
    std::vector<std::size_t> before;
    // The upstreams keep their requests across sessions, so each session is measured by the
    // difference from these counts.
    for (auto* u : all) before.push_back(Calls(*u));
    for (int i = 0; i < 3; ++i) Post(Call("t", "{}"), alice, session);
    const std::size_t want = Expected(session, 3);
    for (std::size_t i = 0; i < 3; ++i) {
      // All three calls must land on the chosen instance and none on the others; a proxy that
      // spread them in turn would show one on each.
      EXPECT_EQ(Calls(*all[i]) - before[i], i == want ? 3u : 0u)
          << "session " << session << " instance " << i;
    }
    used.insert(want);
  }
  // Makes sure the sessions did not all hash to one instance, in which case a proxy that ignored
  // the session could have passed the checks above.
  EXPECT_GT(used.size(), 1u);
}

TEST_F(ForwardTest, ConsulInstancesWithTheCachedEndpointsAsFallback) {
  service::testing::ScriptedUpstream registered, cached;
  registered.Answer(200, "application/json",
                    R"({"jsonrpc":"2.0","id":7,"result":{"from":"consul"}})");
  cached.Answer(200, "application/json", R"({"jsonrpc":"2.0","id":7,"result":{"from":"cache"}})");
  // The front is started anew with a Consul address, before any call is made, so that instances
  // can be looked up there.
  StartFront({.consul = Stack().ConsulURL()});
  auto s = service::testing::Upstream("scripted", {cached.URL()});
  s.IsQuorvexInstance = true;
  StoreServers({s});
  model::Tool t;
  t.Name = "t";
  t.ServerName = "scripted";
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, {t}));
  });
  // The upstream listens on a port known only at run time, and the registration takes the port
  // alone, so it is cut out of the URL.
  auto port = common::http::ParseURL(registered.URL())->Port;
  auto instance =
      Stack().RegisterMCPServer({.Name = "scripted", .ServerID = "srv-scripted", .Port = port});
  const std::string alice = Token("alice");
  // The stored server has a usable endpoint of its own, yet the registered instance answers:
  // Consul comes first while it has a healthy instance.
  EXPECT_EQ(Body(Post(Call("t", "{}"), alice)).at("result"), json::object({{"from", "consul"}}));

  // A critical instance no longer counts as healthy, though its upstream still runs. The next call
  // must therefore go to the stored URL, and the log must say that the fallback was taken.
  Stack().SetInstanceHealth(instance, "critical");
  EXPECT_EQ(Body(Post(Call("t", "{}"), alice)).at("result"), json::object({{"from", "cache"}}));
  EXPECT_FALSE(
      Logged("Failed to get healthy endpoints from Consul, trying cached endpoints").empty());
}

// ---- Secrets ----

class SecretForwardTest : public ForwardTest {
 protected:
  // A demo server that reports whether its secret arrived, behind a template that injects it by
  // `method` ("header" or "query_param").
  void RegisterKeyed(const std::string& method) {
    devstack::DemoMcpOptions o;
    o.Name = "keyed";
    // Only the place that `method` names is required, so a secret injected in the wrong place is
    // not reported as present.
    o.RequireHeader = method == "header" ? "X-Api-Key" : "";
    o.RequireQuery = method == "query_param" ? "api_key" : "";
    auto host = std::make_unique<devstack::DemoMcpHost>(demoPool_, o);
    // Port 0 lets the system choose a free port, so the host's URL may be read only after Start
    // has succeeded.
    ASSERT_FALSE(quorvex::testing::RunOn(demoPool_.Context(0), host->Start("127.0.0.1:0")));
    auto s = service::testing::Upstream("keyed", {host->URL()});
    s.RequiresSecrets = true;
    // The fixture takes ownership, which keeps the server running after this method returns;
    // `host` must not be used past this line.
    demos_.push_back(std::move(host));
    common::vault::SecretTemplate tmpl;
    common::vault::SecretSpec spec;
    spec.Name = "api_key";
    spec.Required = true;
    spec.Adapter = "github";
    // The header and the query settings are both filled in below; the method alone selects which
    // of them applies.
    spec.Injection.Method = method;
    spec.Injection.HeaderName = "X-Api-Key";
    spec.Injection.Format = "Token {value}";
    spec.Injection.QueryParam = "api_key";
    tmpl.Secrets = {spec};
    Register({s});
    Run([&]() -> asio::awaitable<void> {
      // The template is filed under the server's ID, the same "srv-keyed" that ends the Vault path
      // in StoreSecret.
      CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "srv-keyed", tmpl));
    });
  }
  void StoreSecret(const std::string& token, const std::string& value) {
    // The login supplies both halves of the write: the client token that authorises it and the
    // entity ID that forms the user's path. The key `api_key` has to equal the name in the
    // template's spec, or the secret would not be found.
    auto login = Stack().VaultLogin(token);
    Stack().VaultWrite(login.ClientToken, "users/" + login.EntityID + "/servers/srv-keyed",
                       json::object{{"api_key", value}});
  }
};

TEST_F(SecretForwardTest, ByHeaderAndByQueryWithAndWithoutStoredSecrets) {
  for (std::string method : {"header", "query_param"}) {
    RegisterKeyed(method);
    // Each method gets a user of its own. With a shared one, the secret stored in the first pass
    // would still be there in the second, and the call expected to fail for lack of secrets would
    // succeed.
    const std::string user = "user-" + method;
    const std::string token = Token(user);
    auto none = Post(Call("secret_check", "{}"), token);
    EXPECT_EQ(
        none.body,
        R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"failed to get user secrets, errorno secrets found for server srv-keyed"}})"
        "\n")
        << method;
    // The ampersand and the space need escaping in a query string. The log check after the loop
    // looks for "s3cr" only, so it would also catch the value in an escaped form such as s3cr%26t.
    StoreSecret(token, "s3cr&t value");
    auto with = Post(Call("secret_check", "{}"), token);
    EXPECT_THAT(ResultText(Body(with)), HasSubstr(method == "header" ? "header X-Api-Key: present"
                                                                     : "query api_key: present"))
        << with.body;
  }
  // The secret's value reached no log line.
  EXPECT_THAT(sink_->Text(), ::testing::Not(HasSubstr("s3cr")));
}

TEST(RedactURL, QueryValuesAreRedacted) {
  // Every value is replaced, whether or not its name looks secret, while the names stay readable.
  // The fragment is dropped altogether.
  EXPECT_EQ(common::http::RedactURL("http://h:1/mcp?api_key=abc&b=2#frag"),
            "http://h:1/mcp?api_key=REDACTED&b=REDACTED");
  EXPECT_EQ(common::http::RedactURL("http://h/mcp"), "http://h/mcp");
  // A parameter without "=" has no value to hide and is left as it stands.
  EXPECT_EQ(common::http::RedactURL("http://h/mcp?flag"), "http://h/mcp?flag");
}

}  // namespace
}  // namespace quorvex::proxy::handler::testing
