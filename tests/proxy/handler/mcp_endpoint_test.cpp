// The MCP endpoint over real HTTP: the failure table, the local answers byte for byte, session
// binding, the list answers filtered for the user, logging/setLevel and the heartbeat stream.
#include "mcp_endpoint_fixture.hpp"

namespace quorvex::proxy::handler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The expected answer fixes the order of the members (sorted by name), the id 1 and the closing
// newline, so a request compared with it must carry id 1. The 2025-06-18 inside is also the text
// that LocalAnswersByteForByte swaps to get the older form.
constexpr std::string_view kInitialize2025 =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"logging":{},"prompts":{"listChanged":false},)"
    R"("resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}},)"
    R"("protocolVersion":"2025-06-18","serverInfo":{"name":"quorvex-mcp-hub","version":"1.0.0"}}})"
    "\n";

// All requests go out as alice, and every failure here is still HTTP 200: the failure shows only
// in the JSON-RPC body, and in whether the answer carries a session header.
TEST_F(MCPEndpointTest, FailureTable) {
  const std::string alice = Token("alice");
  // Bob's session has to exist, so that its refusal to alice comes from ownership and not from a
  // missing record.
  const std::string bobSession = Open(Token("bob"));
  // An empty id would make Post send the request without a session, and the ownership case would
  // quietly turn into one that opens a fresh session.
  ASSERT_FALSE(bobSession.empty());
  // An unreadable message is answered with id null even when it held an id, as in the case with
  // "id":1 and "method":7. Once the message parses, its id comes back in the form it was sent,
  // including 0 and the empty string.
  struct Case {
    std::string name;
    std::string body;
    std::string session;
    std::string wantBody;
    // True for the requests that name no session and parse: the session is opened before the
    // method is judged, so even an unknown method gets one. Parse failures and refused sessions
    // get none.
    bool newSession;  // the answer names a fresh session
  } cases[] = {
      {"a batch", "[]", "",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Malformed JSON-RPC request"}})",
       false},
      {"not JSON", "hello", "",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Malformed JSON-RPC request"}})",
       false},
      {"a member of the wrong type", R"({"jsonrpc":"2.0","id":1,"method":7})", "",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Malformed JSON-RPC request"}})",
       false},
      {"an unknown session", R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", "no-such-session",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32002,"message":"Session not found"}})", false},
      {"another user's session", R"({"jsonrpc":"2.0","id":"x","method":"ping"})", bobSession,
       R"({"jsonrpc":"2.0","id":"x","error":{"code":-32002,"message":"Session not found"}})",
       false},
      {"a method not served", R"({"jsonrpc":"2.0","id":0,"method":"resources/subscribe"})", "",
       R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"method not implemented"}})",
       true},
      {"a client notification", R"({"jsonrpc":"2.0","method":"notifications/roots_list_changed"})",
       "",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not implemented"}})",
       true},
      {"completion without a server",
       R"({"jsonrpc":"2.0","id":"",  "method":"completion/complete","params":{}})", "",
       R"({"jsonrpc":"2.0","id":"","error":{"code":404,"message":"no mcp servers available"}})",
       true},
      {"a call of an unknown tool", R"({"id":3,"method":"tools/call","params":{"name":"nope"}})",
       "", R"({"jsonrpc":"2.0","id":3,"error":{"code":404,"message":"no mcp servers available"}})",
       true},
  };
  for (const auto& c : cases) {
    auto r = Post(c.body, alice, c.session);
    EXPECT_EQ(r.status, 200) << c.name;
    // The table leaves out the newline that ends each answer, so it is added here.
    EXPECT_EQ(r.body, c.wantBody + "\n") << c.name;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.headers.Has("Mcp-Session-Id"), c.newSession) << c.name;
  }
  // Another user's session was answered as a missing one, in the log too.
  EXPECT_EQ(Logged("error while getting session").size(), 2u);
}

// The request passes the filter without claims, so the 401 comes from the endpoint itself and
// carries both the HTTP challenge and a JSON-RPC error with the request's id 9.
TEST_F(MCPEndpointTest, NoClaimsIsAnUnauthorizedAnswerWithItsChallenge) {
  struct Case {
    std::vector<std::string> scopes;
    std::string serverURL;
    // Optional parts are left out rather than sent empty: without a server URL there is no
    // authorization_uri, and without scopes no scope. Two scopes, "openid" and "mcp", are joined
    // by a space into scope="openid mcp".
    std::string challenge;
  } cases[] = {
      {{}, "", R"(Bearer realm="mcp-proxy", resource="http://proxy.test:8080")"},
      {{"openid", "mcp"},
       "https://idp.test",
       R"(Bearer realm="mcp-proxy", authorization_uri="https://idp.test/oauth/authorize", resource="http://proxy.test:8080", scope="openid mcp")"},
  };
  for (const auto& c : cases) {
    // The options are taken when a front is built, so each case needs a front of its own.
    StartFront({.noAuthentication = true, .scopes = c.scopes, .idpServerURL = c.serverURL});
    auto r = Post(R"({"jsonrpc":"2.0","id":9,"method":"initialize"})", "");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers.Get("WWW-Authenticate"), c.challenge);
    EXPECT_EQ(
        r.body,
        R"({"jsonrpc":"2.0","id":9,"error":{"code":-32010,"message":"Authorization required: no claims found in context"}})"
        "\n");
  }
  EXPECT_FALSE(Logged("error while getting claims from context").empty());
}

// Creating and reading a session fail with different codes, -32003 and -32603, and neither is the
// -32002 that a client gets for a session that does not exist.
TEST_F(MCPEndpointTest, ASessionThatCannotBeCreatedOrReadIsAnswered) {
  StartFront({.brokenSessions = true});
  auto created = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", Token("alice"));
  EXPECT_EQ(
      created.body,
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32003,"message":"Failed to create session"}})"
      "\n");
  // No id may be handed out for a session that was never stored, because the client would go on
  // using it.
  EXPECT_FALSE(created.headers.Has("Mcp-Session-Id"));
  // A store that cannot be read says nothing of the session: the client is not told it is gone.
  auto read = Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", Token("alice"), "some-session");
  EXPECT_EQ(read.body,
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"Failed to load session"}})"
            "\n");
  EXPECT_FALSE(Logged("error while creating session").empty());
}

// The comparisons are on whole strings, so a change in member order, escaping or number format
// fails here even when the JSON means the same.
TEST_F(MCPEndpointTest, LocalAnswersByteForByte) {
  const std::string alice = Token("alice");
  // The protocolVersion in the params does not choose the version: the client asks for 2024-11-05
  // and is still answered with 2025-06-18. The Accept parameter of the next request does choose
  // it.
  auto init = Post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
      alice);
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(init.body, kInitialize2025);
  const std::string session(init.headers.Get("Mcp-Session-Id"));
  // The rest of the test posts in this session, so a missing or malformed id stops it here.
  ASSERT_EQ(session.size(), 36u);

  // This body has no "jsonrpc" member and is accepted all the same. Its session was already
  // initialized, and a second initialize neither fails nor replaces it.
  auto legacy = Post(R"({"id":1,"method":"initialize"})", alice, session,
                     {{"Accept", "application/json;v=2024-11-05"}});
  std::string want(kInitialize2025);
  // Both dates are 10 characters long, so only the version changes. If the date were missing from
  // the constant, find would return npos and replace would throw instead of passing unnoticed.
  want.replace(want.find("2025-06-18"), 10, "2024-11-05");
  EXPECT_EQ(legacy.body, want);
  // A named session is kept.
  EXPECT_EQ(legacy.headers.Get("Mcp-Session-Id"), session);

  // A notification is accepted without an answer; sent with an id it is answered.
  auto ready = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", alice, session);
  // The 202 body is wholly empty, without even the newline that ends the JSON answers.
  EXPECT_EQ(ready.status, 202);
  EXPECT_EQ(ready.body, "");
  // The cases cover what ping echoes and which ids survive. An object "_meta" comes back with
  // sorted keys and with <, & and > escaped, while an array "_meta" is dropped. Ids 0 and "" count
  // as present. The integer ids reach from the smallest signed 64-bit value to the largest
  // unsigned one, and neither a wrong nor a missing "jsonrpc" is refused.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","id":3,"result":"initialized"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"_meta":{"z":1,"a":"<&>"}}})",
       R"({"jsonrpc":"2.0","id":7,"result":{"_meta":{"a":"\u003c\u0026\u003e","z":1}}})"},
      {R"({"jsonrpc":"2.0","id":"p","method":"ping","params":{"_meta":[1]}})",
       R"({"jsonrpc":"2.0","id":"p","result":{}})"},
      {R"({"jsonrpc":"1.0","id":0,"method":"ping"})", R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {R"({"id":"","method":"ping"})", R"({"jsonrpc":"2.0","id":"","result":{}})"},
      {R"({"id":-9223372036854775808,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
      {R"({"id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {R"({"id":[1,"a"],"method":"ping"})", R"({"jsonrpc":"2.0","id":[1,"a"],"result":{}})"},
  };
  for (const auto& c : cases) {
    auto r = Post(c.body, alice, session);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.want + "\n") << c.body;
    EXPECT_EQ(r.headers.Get("Mcp-Session-Id"), session) << c.body;
  }
  // Ids that would come back in another form than the client wrote them.
  for (std::string id : {"2.5", "1e400", "1e-400", "18446744073709551616", "1.0"}) {
    // The id is spliced in without quotes, so it arrives as a raw JSON number.
    // 18446744073709551616 is one above the largest id accepted in the table, 1e400 is too large
    // for a double and 1e-400 too small. "1.0" is refused too, although its value is whole,
    // because its spelling could not be kept.
    auto r = Post(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})", alice, session);
    EXPECT_EQ(r.body,
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a )"
              R"(numeric id must be an integer"}})"
              "\n")
        << id;
  }

  // Without the header, every POST opens a session of its own.
  auto a = Post(R"({"id":1,"method":"ping"})", alice);
  // The two requests are identical, with the same user, body and id, so only the missing header
  // can account for the differing sessions.
  auto b = Post(R"({"id":1,"method":"ping"})", alice);
  EXPECT_NE(a.headers.Get("Mcp-Session-Id"), b.headers.Get("Mcp-Session-Id"));
  EXPECT_NE(a.headers.Get("Mcp-Session-Id"), session);
}

// The session record in Redis is shared by concurrent requests, so a save of the token's groups
// must change that one member and leave the others as they are now stored.
TEST_F(MCPEndpointTest, TheTokensGroupsAreSavedWithoutUndoingOtherSaves) {
  const std::string session = Open(Token("alice", {"team-a"}));
  // Each call reads Redis again and returns a copy of the object, so an earlier result never shows
  // later saves and may be edited freely.
  auto stored = [&] { return common::json::Parse(Get("session:" + session))->as_object(); };
  EXPECT_EQ(common::json::Marshal(stored().at("groups")), R"(["team-a"])");

  // Another request of the session saved an elicitation meanwhile; new groups keep it.
  auto record = stored();
  // The member is written straight to Redis, behind the front's back, as a parallel request would
  // do. If the front saved back a record from before this write, the member would be lost.
  record["elicitation_context"] = json::object{{"mcp_server_id", "srv"},
                                               {"mcp_server_url", "http://u/mcp"},
                                               {"mcp_session_id", "up"},
                                               {"created_at", "2024-05-01T10:00:00Z"},
                                               {"requires_secrets", false}};
  Set("session:" + session, common::json::Marshal(record));
  // The same user and session, but a token with other groups: the stored list is replaced by the
  // token's, not merged with it, so "team-a" disappears.
  auto r = Post(R"({"id":1,"method":"ping"})", Token("alice", {"team-b", "team-c"}), session);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(common::json::Marshal(stored().at("groups")), R"(["team-b","team-c"])");
  EXPECT_TRUE(stored().contains("elicitation_context"));
  // A token without groups leaves the stored ones.
  Post(R"({"id":1,"method":"ping"})", Token("alice", {}), session);
  // An empty group list in the token means no news, not removal, so the groups of the previous
  // request stay.
  EXPECT_EQ(common::json::Marshal(stored().at("groups")), R"(["team-b","team-c"])");
  // The record still expires, close to the default sessionTTL of one hour: 3600 seconds, less 100
  // of slack for the time the test takes.
  EXPECT_GT(TTLSeconds("session:" + session), 3500);
}

// ---- Lists ----

class MCPListTest : public MCPEndpointTest {
 protected:
  // The registry is filled directly through the cache, so the lists can be checked without any
  // upstream server being asked.
  void SetUp() override {
    MCPEndpointTest::SetUp();
    // A fatal failure or a skip in the base SetUp returns only from that function, so without this
    // check the lines below would use a null cache.
    if (!cache_) return;
    auto server = [](std::string name, std::vector<std::string> groups, bool available = true) {
      auto s = service::testing::Upstream(std::move(name), {"http://127.0.0.1:9/mcp"});
      s.Groups = std::move(groups);
      s.IsAvailable = available;
      return s;
    };
    // Each server stands for one rule: alpha and beta are bound to a group, open has none, and
    // down differs from open only in being unavailable. An item of down that is missing from a
    // list is therefore missing for that reason alone.
    StoreServers({server("alpha", {"team-a"}), server("beta", {"team-b"}), server("open", {}),
                  server("down", {}, false)});
    std::vector<model::Tool> tools;
    for (std::string s : {"alpha", "beta", "open", "down"}) {
      model::Tool t;
      t.Name = s + "-tool";
      t.Description = "a <tool> of " + s;
      t.ServerName = t.Namespace = s;
      // Set so that the exact comparison in ExactMembersOfEachKind fails if the title of a tool
      // ever reaches the client.
      t.Title = "not sent";
      // The tool of "open" stays without a schema to cover an answer with no inputSchema. The
      // other schemas have their keys out of order, and the answer must sort them to a, b, type.
      if (s != "open")
        t.InputSchema = *common::json::ParseGeneric(R"({"type":"object","b":1,"a":2})");
      tools.push_back(std::move(t));
    }
    model::Prompt p;
    p.Name = "alpha-prompt";
    p.Description = "d";
    p.ServerName = "alpha";
    p.Arguments = std::vector<json::value>{json::object{{"name", "x"}, {"required", true}}};
    model::Prompt bare;
    bare.Name = "open-prompt";
    bare.ServerName = "open";
    // An empty argument list is expected to be left out of the answer, not sent as [].
    bare.Arguments = std::vector<json::value>{};
    model::Resource res;
    res.URI = "demo://alpha/readme";
    res.Name = "readme";
    res.MimeType = "text/markdown";
    res.ServerName = "alpha";
    // Without a MIME type the answer has no mimeType member, whereas a missing description is
    // still sent as "".
    model::Resource untyped;
    untyped.URI = "demo://open/raw";
    untyped.Name = "raw";
    untyped.ServerName = "open";
    std::vector<model::ResourceTemplate> templates;
    for (std::string s : {"alpha", "beta", "open", "down"}) {
      model::ResourceTemplate t;
      t.URITemplate = "demo://" + s + "/{id}";
      t.Name = s + "-template";
      t.ServerName = t.Namespace = s;
      // Only alpha's template has the optional members, so the other ones show the shortest form,
      // with just name and uriTemplate.
      if (s == "alpha") {
        t.Title = "Alpha <items>";
        t.Description = "by id";
        t.MimeType = "text/plain";
        t.Annotations = *common::json::ParseGeneric(R"({"priority":1,"audience":["user"]})");
      }
      templates.push_back(std::move(t));
    }
    // All four lists are stored before the test body starts. The order of the items matters, since
    // the shared items are expected back in the order they were stored.
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, tools));
      CO_ASSERT_NO_ERROR(co_await cache_->CachePromptList(bg_, {p, bare}));
      CO_ASSERT_NO_ERROR(co_await cache_->CacheResourceList(bg_, {res, untyped}));
      CO_ASSERT_NO_ERROR(co_await cache_->CacheResourceTemplateList(bg_, templates));
    });
  }

  // No session is named, so each call opens its own, and nothing can carry over from one list to
  // the next by way of the session. The fixed id 4 is the one in the expected answers.
  quorvex::testing::RawResponse List(const std::string& method, const std::string& token) {
    return Post(R"({"jsonrpc":"2.0","id":4,"method":")" + method + R"("})", token);
  }
};

// Alice is in team-a, so she sees the items of alpha and open, while those of beta and down are
// left out of each list.
TEST_F(MCPListTest, ExactMembersOfEachKind) {
  const std::string alice = Token("alice", {"team-a"});
  EXPECT_EQ(
      List("tools/list", alice).body,
      R"({"jsonrpc":"2.0","id":4,"result":{"tools":[)"
      R"({"description":"a \u003ctool\u003e of alpha","inputSchema":{"a":2,"b":1,"type":"object"},"name":"alpha-tool"},)"
      R"({"description":"a \u003ctool\u003e of open","name":"open-tool"}]}})"
      "\n");
  EXPECT_EQ(
      List("prompts/list", alice).body,
      R"({"jsonrpc":"2.0","id":4,"result":{"prompts":[)"
      R"({"arguments":[{"name":"x","required":true}],"description":"d","name":"alpha-prompt"},)"
      R"({"description":"","name":"open-prompt"}]}})"
      "\n");
  EXPECT_EQ(
      List("resources/list", alice).body,
      R"({"jsonrpc":"2.0","id":4,"result":{"resources":[)"
      R"({"description":"","mimeType":"text/markdown","name":"readme","uri":"demo://alpha/readme"},)"
      R"({"description":"","name":"raw","uri":"demo://open/raw"}]}})"
      "\n");
}

TEST_F(MCPListTest, GroupsSwitchesAndOwnItems) {
  const std::string alice = Token("alice", {"team-a"});
  EXPECT_THAT(Names(List("tools/list", alice), "tools"), ElementsAre("alpha-tool", "open-tool"));
  // The order comes from the stored list and not from the token: the groups are team-b, then
  // team-a, yet alpha-tool is listed before beta-tool.
  EXPECT_THAT(Names(List("tools/list", Token("bob", {"team-b", "team-a"})), "tools"),
              ElementsAre("alpha-tool", "beta-tool", "open-tool"));
  // No groups: no shared item at all, not even of servers without groups.
  EXPECT_EQ(List("tools/list", Token("carol", {})).body,
            R"({"jsonrpc":"2.0","id":4,"result":{"tools":[]}})"
            "\n");

  // A switch of the user's, and an item of the user's own.
  Run([&]() -> asio::awaitable<void> {
    // The switch is stored under "srv-open", while the items refer to the same server by the name
    // "open", so the front has to match one to the other.
    CO_ASSERT_NO_ERROR(co_await cache_->SetServerEnabled(bg_, "alice", "srv-open", false));
    // Alice is not in team-b, so a shared tool of beta would be hidden from her. Her own tool is
    // listed all the same, after the shared ones.
    model::Tool own;
    own.Name = "beta-private";
    own.ServerName = "beta";
    CO_ASSERT_NO_ERROR(co_await cache_->CacheUserTools(bg_, "alice", {own}));
  });
  EXPECT_THAT(Names(List("tools/list", alice), "tools"), ElementsAre("alpha-tool", "beta-private"));
  // The switch belongs to the server and not to one kind of item, so the resource of open has gone
  // as well.
  EXPECT_THAT(Names(List("resources/list", alice), "resources", "uri"),
              ElementsAre("demo://alpha/readme"));
}

// Resource templates are listed as the other kinds are: by the server's groups, availability and
// the user's switch, with the user's own after the shared ones, each with its MCP members.
TEST_F(MCPListTest, ResourceTemplatesAreListedWithTheSameVisibility) {
  const std::string alice = Token("alice", {"team-a"});
  // Unlike prompts and resources, a template without a description has no such member at all.
  EXPECT_EQ(List("resources/templates/list", alice).body,
            R"({"jsonrpc":"2.0","id":4,"result":{"resourceTemplates":[)"
            R"({"annotations":{"audience":["user"],"priority":1},"description":"by id",)"
            R"("mimeType":"text/plain","name":"alpha-template","title":"Alpha \u003citems\u003e",)"
            R"("uriTemplate":"demo://alpha/{id}"},)"
            R"({"name":"open-template","uriTemplate":"demo://open/{id}"}]}})"
            "\n");
  auto uriTemplates = [&](const std::string& token) {
    return Names(List("resources/templates/list", token), "resourceTemplates", "uriTemplate");
  };
  // Bob is only in team-b here, so alpha is hidden and open, which has no groups, is still shown.
  EXPECT_THAT(uriTemplates(Token("bob", {"team-b"})),
              ElementsAre("demo://beta/{id}", "demo://open/{id}"));
  EXPECT_THAT(uriTemplates(Token("carol", {})), IsEmpty());

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->SetServerEnabled(bg_, "alice", "srv-open", false));
    // The user's own templates: one of a server the user may use, one of a switched-off server,
    // and one the shared list already holds.
    CO_ASSERT_NO_ERROR(co_await cache_->CacheUserResourceTemplates(
        bg_, "alice",
        {service::testing::TemplateOf("keyed://beta/{id}", "beta"),
         service::testing::TemplateOf("keyed://open/{id}", "open"),
         service::testing::TemplateOf("demo://alpha/{id}", "alpha")}));
  });
  // Of alice's three own templates, beta's is kept although she is not in team-b, open's falls to
  // her switch, and the one for alpha is already in the shared list and so appears once.
  EXPECT_THAT(uriTemplates(alice), ElementsAre("demo://alpha/{id}", "keyed://beta/{id}"));

  // A registry that cannot be read is an error, not an empty list.
  MakeWrongType("proxy:user_resource_templates:alice");
  // Only the user's own list is unreadable, while the shared one is intact. The whole answer fails
  // even so, because a shortened list would look complete to the client.
  EXPECT_EQ(
      List("resources/templates/list", alice).body,
      R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"Failed to get resource templates"}})"
      "\n");
  EXPECT_FALSE(Logged("Failed to get resource templates for user").empty());
}

// The writes below do not pass through the front, so an answer from a copy it had not checked
// against Redis would show up as an old list.
TEST_F(MCPListTest, ChangesByAnotherWriterAreSeenAtOnce) {
  const std::string alice = Token("alice", {"team-a"});
  // This first list gives the front the chance to keep a copy; without it, the later lists could
  // not show a stale one.
  EXPECT_THAT(Names(List("tools/list", alice), "tools"), ElementsAre("alpha-tool", "open-tool"));
  // A merge, a removal and a lost Redis, each written by the test's own cache (another process,
  // as far as the front knows).
  model::Tool added;
  added.Name = "alpha-new";
  added.ServerName = "alpha";
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->MergeAndCacheTools(bg_, "alpha", {added}));
  });
  // The merge replaces all the tools of alpha with the given ones and puts them at the end:
  // alpha-tool is gone, and alpha-new now follows open-tool.
  EXPECT_THAT(Names(List("tools/list", alice), "tools"), ElementsAre("open-tool", "alpha-new"));
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->RemoveServer(bg_, "open"));
  });
  EXPECT_THAT(Names(List("tools/list", alice), "tools"), ElementsAre("alpha-new"));
  // This drops the server records and the sessions along with the lists. The next call still works
  // because List names no session and a new one is opened.
  Run([&]() -> asio::awaitable<void> { (void)co_await redis_->Do(bg_, {"FLUSHDB"}); });
  // Missing keys are an empty registry and give an empty list. Only a failed read is an error, as
  // the next test shows.
  EXPECT_EQ(List("tools/list", alice).body, R"({"jsonrpc":"2.0","id":4,"result":{"tools":[]}})"
                                            "\n");
}

TEST_F(MCPListTest, ARegistryThatCannotBeReadIsAnErrorNotAnEmptyList) {
  const std::string alice = Token("alice", {"team-a"});
  // The session is opened before the key is spoiled, so the failure below can come only from
  // reading the tools.
  const std::string session = Open(alice);
  MakeWrongType("proxy:user_tools:alice");
  auto r = Post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", alice, session);
  EXPECT_EQ(r.body,
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"Failed to get tools"}})"
            "\n");
  EXPECT_FALSE(Logged("Failed to get tools for user").empty());
}

TEST_F(MCPEndpointTest, LoggingSetLevel) {
  // With no admin group, every case would be refused for lack of rights and the checks of the
  // params would never be reached.
  StartFront({.adminGroups = {"ops"}});
  const std::string alice = Token("alice", {"team-a", "ops"});
  const std::string session = Open(alice);
  // The level is matched without regard to case, but only against the four listed words, so
  // "DEBUG" passes and "warning" does not. Params that are not an object get an error of their
  // own, while a level of the wrong type and one that is absent share the same answer.
  struct Case {
    std::string params, want;
  } cases[] = {
      {R"({"level":"DEBUG"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {R"({"level":"warning"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid log level: warning. Must be one of: debug, info, warn, error"}})"},
      {R"(["debug"])",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params format"}})"},
      {R"({"level":3})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid or missing 'level' parameter"}})"},
      {"",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid or missing 'level' parameter"}})"},
  };
  for (const auto& c : cases) {
    // The object is left open here so that params can be appended; the closing brace is added when
    // it is posted.
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel")";
    // An empty string stands for no params member at all, which is not the same as an empty
    // object.
    if (!c.params.empty()) body += R"(,"params":)" + c.params;
    EXPECT_EQ(Post(body + "}", alice, session).body, c.want + "\n") << c.params;
  }
  ASSERT_FALSE(Logged("Logging level updated").empty());
  // The log keeps the level as the caller wrote it, in capitals. Only the first case succeeds, so
  // its entry is at index 0.
  EXPECT_EQ(Logged("Logging level updated")[0].at("new_level"), "DEBUG");
  // The level is process-wide: put back what the tests run with.
  ASSERT_FALSE(Log().SetLevel("debug"));
}

// The level is the whole process's: any authenticated user could otherwise turn every request's
// debug lines on. Only members of a configured admin group may change it; none by default.
TEST_F(MCPEndpointTest, LoggingSetLevelOnlyForAdminGroups) {
  const std::string refused =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32014,"message":"Authorization failed",)"
      R"("data":{"authorization_server":"","context":"method:logging/setLevel",)"
      R"("error_description":"not a member of an admin group"}}})"
      "\n";
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel",)"
                           R"("params":{"level":"info"}})";
  // One shared group is enough: the allowed caller is in team-a and sre, and only sre is an admin
  // group. An empty admin list refuses everybody instead of letting everybody through.
  struct Case {
    std::string name;
    std::vector<std::string> adminGroups, callerGroups;
    bool allowed;
  } cases[] = {
      {"no admin group configured", {}, {"team-a", "ops"}, false},
      {"caller outside the admin groups", {"ops", "sre"}, {"team-a"}, false},
      {"caller without groups", {"ops"}, {}, false},
      {"caller in an admin group", {"ops", "sre"}, {"team-a", "sre"}, true},
  };
  for (const auto& c : cases) {
    StartFront({.adminGroups = c.adminGroups});
    const std::string token = Token("alice", c.callerGroups);
    const std::string session = Open(token);
    // Log entries add up over the turns of the loop, so each case compares with the count from
    // just before its own request.
    const auto updates = Logged("Logging level updated").size();
    auto r = Post(body, token, session);
    // The level itself is the process's, which other loggers of the test also set.
    if (c.allowed) {
      EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                        "\n")
          << c.name;
      // Fatal, because the next line takes the last entry, and without a new one that entry would
      // be missing or belong to another case.
      ASSERT_EQ(Logged("Logging level updated").size(), updates + 1) << c.name;
      EXPECT_EQ(Logged("Logging level updated").back().at("new_level"), "info") << c.name;
    } else {
      EXPECT_EQ(r.body, refused) << c.name;
      EXPECT_EQ(Logged("Logging level updated").size(), updates) << c.name;
    }
    ASSERT_FALSE(Log().SetLevel("debug"));
  }
}

// Pages of other sites reach /mcp through the user's browser (DNS rebinding): a foreign
// "Origin", and while listening on loopback a foreign "Host", are refused before the token is
// even looked at.
TEST_F(MCPEndpointTest, ForeignOriginsAndHostsAreRefused) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  // The status tells which check answered: 403 is the origin or host check, 401 is authentication.
  // The first two cases both lack a token, so the 403 for the foreign host shows that this check
  // runs first. With both lists set, the endpoint's own origins replace those of CORS instead of
  // adding to them.
  struct Case {
    std::string name;
    FrontOptions front;
    std::string host, origin;
    bool token;
    int status;
  } cases[] = {
      {"loopback, a rebound name", {.host = "localhost"}, "evil.example:8080", "", false, 403},
      {"loopback, its own name reaches authentication",
       {.host = "localhost"},
       "localhost:8080",
       "",
       false,
       401},
      {"loopback, any origin by the CORS default",
       {.host = "127.0.0.1"},
       "127.0.0.1:8080",
       "https://evil.example",
       true,
       200},
      {"origins of the CORS settings",
       {.corsOrigins = {"https://cors.example"}},
       "proxy.test",
       "https://evil.example",
       true,
       403},
      {"an origin of the CORS settings",
       {.corsOrigins = {"https://cors.example"}},
       "proxy.test",
       "https://cors.example",
       true,
       200},
      {"its own origins before the CORS settings",
       {.allowedOrigins = {"https://mcp.example"}, .corsOrigins = {"https://cors.example"}},
       "proxy.test",
       "https://cors.example",
       true,
       403},
      {"one of its own origins",
       {.allowedOrigins = {"https://mcp.example"}, .corsOrigins = {"https://cors.example"}},
       "proxy.test",
       "https://mcp.example",
       true,
       200},
  };
  for (const auto& c : cases) {
    StartFront(c.front);
    // The request is written by hand because its Host must differ from the loopback address that
    // the client really connects to.
    quorvex::testing::RawHttpClient client(server().Port());
    std::string req = "POST /mcp HTTP/1.1\r\nHost: " + c.host +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                      "Accept: application/json, text/event-stream\r\n";
    // An empty origin means that the header is not sent at all, as with clients that are not
    // browsers.
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    if (c.token) req += "Authorization: Bearer " + Token("alice") + "\r\n";
    req += "Content-Length: " + std::to_string(init.size()) + "\r\n\r\n" + init;
    ASSERT_TRUE(client.Send(req)) << c.name;
    auto r = client.Read(15000ms);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
  }
}

// ---- The heartbeat stream ----

TEST_F(MCPEndpointTest, HeartbeatStreamAndItsEnd) {
  const std::string alice = Token("alice");
  // A GET serves only the event stream, so an Accept header without text/event-stream is refused,
  // in plain text and with no JSON-RPC envelope.
  auto refused =
      Send("GET", "", {{"Authorization", "Bearer " + alice}, {"Accept", "application/json"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "accept header must include text/event-stream");

  // The answer never ends by itself, so the client has to read the head and then the body piece by
  // piece.
  quorvex::testing::RawHttpClient c(server().Port());
  ASSERT_TRUE(c.Send("GET /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + alice +
                     "\r\nAccept: text/event-stream\r\nMcp-Session-Id: echoed-unchecked\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(head->headers.Get("X-Accel-Buffering"), "no");
  // No session of this name was ever opened: a GET returns the id it was given without looking it
  // up, unlike a POST, which would answer that the session was not found.
  EXPECT_EQ(head->headers.Get("Mcp-Session-Id"), "echoed-unchecked");
  auto first = c.ReadBodySome();
  ASSERT_TRUE(first);
  // A line that starts with a colon is a comment in the event stream format and is ignored by
  // clients. It arrives at once, long before the first heartbeat.
  EXPECT_EQ(*first, ": connected\n\n");

  const auto start = std::chrono::steady_clock::now();
  auto beat = c.ReadBodySome(std::chrono::milliseconds(8000));
  ASSERT_TRUE(beat);
  // The lower bound shows that heartbeats are spaced by a timer and not sent straight after the
  // opening. The 8 seconds of the read above are the upper bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
  ASSERT_TRUE(beat->starts_with("data: ")) << *beat;
  ASSERT_TRUE(beat->ends_with("\n\n")) << *beat;
  // Cuts off "data: " (6 characters) in front and the two newlines behind, hence size - 8: an
  // event of 100 bytes leaves 92 of JSON. The two checks above must be fatal, since a shorter text
  // would make the subtraction wrap around.
  auto event = common::json::Parse(beat->substr(6, beat->size() - 8));
  ASSERT_TRUE(event.ok()) << *beat;
  EXPECT_EQ(event->at("jsonrpc"), "2.0");
  EXPECT_EQ(event->at("method"), "notifications/heartbeat");
  // Without an id the message is a notification, so the client owes no answer to it.
  EXPECT_FALSE(event->as_object().contains("id"));
  EXPECT_TRUE(common::ParseRFC3339(std::string(event->at("params").at("timestamp").as_string())));

  // The stream ends with its client: a graceful stop then has nothing left to wait for.
  c.Close();
  // Gives the server time to notice that the connection is closed before the stop is measured.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(server().Stop(2s));
}

// A stop ends open heartbeat streams at once instead of waiting out its deadline for them.
TEST_F(MCPEndpointTest, StopEndsHeartbeatStreams) {
  const std::string alice = Token("alice");
  quorvex::testing::RawHttpClient c(server().Port());
  ASSERT_TRUE(c.Send("GET /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + alice +
                     "\r\nAccept: text/event-stream\r\n\r\n"));
  // The head and the first chunk are awaited so that the stream is known to be running when the
  // stop begins; otherwise the stop could come before it and prove nothing.
  ASSERT_TRUE(c.ReadHead());
  ASSERT_EQ(c.ReadBodySome(), ": connected\n\n");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server().Stop(10s));
  // Three seconds is well under the deadline of 10, and also under the 4.5 seconds that pass at
  // least before a first heartbeat, so the stop cannot have waited for the next beat either.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The stream was ended in order (its last chunk written), not cut.
  while (c.ReadBodySome(std::chrono::milliseconds(2000))) {
  }
  // The loop above also stops when a read times out, so this check is what tells a finished stream
  // from a silent one.
  EXPECT_TRUE(c.Ended());
}

}  // namespace
}  // namespace quorvex::proxy::handler::testing
