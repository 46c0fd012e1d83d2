// The demo MCP server as an upstream of the proxy sees it: sessions, the methods in both
// framings, the secret, slow and ask tools, and the errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "common/runtime/io_pool.hpp"
#include "devstack/demo_mcp_test_client.hpp"
#include "support/run_sync.hpp"
#include "tools/devstack/demo_mcp_host.hpp"

namespace quorvex::devstack {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::McpTestClient;
using ::testing::Not;
using testing::ToolText;
namespace json = boost::json;

// A demo server on a free loopback port with a client of its own.
class Running {
 public:
  // The pool is started before the host because Start runs on one of its contexts. The client is
  // created last, since the port, and with it the URL, is known only once the host listens.
  explicit Running(DemoMcpOptions options) : host_(pool_, std::move(options)) {
    pool_.Start();
    auto err = quorvex::testing::RunOn(pool_.Context(0), host_.Start("127.0.0.1:0"));
    EXPECT_FALSE(err) << err.Message();
    client_ = std::make_unique<McpTestClient>(host_.URL());
  }
  // Takes things down in the reverse order: the client goes first so that it no longer uses the
  // server, then the host stops while the pool can still run its coroutine, and the pool comes
  // last.
  ~Running() {
    client_.reset();
    quorvex::testing::RunOn(pool_.Context(0), host_.Stop(1s));
    pool_.Stop();
  }

  McpTestClient& client() { return *client_; }
  DemoMcpHost& host() { return host_; }

 private:
  // Declared before host_, which is constructed with it and has to be destroyed before it.
  common::runtime::IoPool pool_{2};
  DemoMcpHost host_;
  std::unique_ptr<McpTestClient> client_;
};

DemoMcpOptions Options(AnswerMode mode) {
  DemoMcpOptions o;
  o.Name = "alpha";
  o.Mode = mode;
  return o;
}

// Follows member names from object to object and gives nullptr at the first step that is missing
// or not an object; an empty path gives v itself. It cannot step into arrays, so callers index
// those between two calls. The result points into v, which has to outlive it.
const json::value* At(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* cur = &v;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->get_object().if_contains(key);
    if (!cur) return nullptr;
  }
  return cur;
}

// A missing or non-array member gives an empty list, so the caller's matcher reports the mismatch
// instead of the test crashing. Another key collects another member: "uri" for resources, which
// are identified that way.
std::vector<std::string> Names(const json::value& list, std::string_view member,
                               std::string_view key = "name") {
  std::vector<std::string> out;
  const auto* items = At(list, {"result", member});
  if (!items || !items->is_array()) return out;
  for (const auto& item : items->get_array()) {
    out.emplace_back(item.at(key).as_string());
  }
  return out;
}

// Runs each of its tests once per framing. McpTestClient::Message hides the difference, so most
// expectations are written once for both.
class DemoMcpModes : public ::testing::TestWithParam<AnswerMode> {};

// GoogleTest builds the test names from this function's results, which therefore have to be
// distinct and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Framing, DemoMcpModes,
                         ::testing::Values(AnswerMode::JSON, AnswerMode::SSE),
                         [](const auto& info) { return std::string(AnswerModeName(info.param)); });

TEST_P(DemoMcpModes, InitializeOpensASessionInTheServersFraming) {
  Running s(Options(GetParam()));
  struct Case {
    const char* asked;
    const char* agreed;
  };
  // An unknown revision is not refused: asked for 1999-01-01, the server offers 2025-06-18 and
  // leaves the decision to the client.
  for (auto c : {Case{"2025-06-18", "2025-06-18"}, Case{"2024-11-05", "2024-11-05"},
                 Case{"1999-01-01", "2025-06-18"}}) {
    auto r = s.client().Post(McpTestClient::Request(
        "init-1", "initialize", {{"protocolVersion", c.asked}, {"capabilities", json::object{}}}));
    ASSERT_EQ(r.StatusCode, 200) << r.Body;
    EXPECT_THAT(std::string(r.Header.Get("Content-Type")),
                GetParam() == AnswerMode::SSE ? "text/event-stream" : "application/json");
    // The pattern has to match the whole ID. It describes a random UUID, with the version digit 4
    // and a variant digit from 8 to b at their fixed places.
    EXPECT_THAT(std::string(r.Header.Get("Mcp-Session-Id")),
                ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                        "[0-9a-f]{12}"));
    auto m = McpTestClient::Message(r);
    // The ID is text here and a number in other tests; either kind has to come back unchanged.
    EXPECT_EQ(m.at("id"), "init-1");
    EXPECT_EQ(*At(m, {"result", "protocolVersion"}), c.agreed) << c.asked;
    EXPECT_EQ(*At(m, {"result", "serverInfo", "name"}), "alpha");
    EXPECT_NE(At(m, {"result", "capabilities", "tools"}), nullptr);
  }
  // Every initialize opens a session of its own.
  EXPECT_NE(s.client().Initialize(), s.client().Initialize());
}

TEST_P(DemoMcpModes, ListsOfferTheItemsWithTheirShapes) {
  auto options = Options(GetParam());
  // The prefix applies to the names of tools and prompts but not to the resource URIs, which are
  // expected without it below.
  options.Prefix = "a_";
  Running s(options);
  auto session = s.client().Initialize();

  auto tools = s.client().Call(session, 1, "tools/list");
  EXPECT_EQ(tools.at("id"), 1);
  EXPECT_THAT(Names(tools, "tools"),
              ElementsAre("a_echo", "a_add", "a_slow", "a_secret_check", "a_ask"));
  for (const auto& t : At(tools, {"result", "tools"})->get_array()) {
    EXPECT_EQ(*At(t, {"inputSchema", "type"}), "object") << t;
  }

  auto prompts = s.client().Call(session, 2, "prompts/list");
  EXPECT_THAT(Names(prompts, "prompts"), ElementsAre("a_greeting", "a_summarize"));
  // Needs two lookups because At cannot pass through the array between "prompts" and "arguments".
  EXPECT_EQ(
      *At(At(prompts, {"result", "prompts"})->get_array()[0], {"arguments"}),
      testing::ParseJSON(R"([{"name":"name","description":"Who to greet","required":true}])"));

  auto resources = s.client().Call(session, 3, "resources/list");
  EXPECT_THAT(Names(resources, "resources", "uri"),
              ElementsAre("demo://alpha/readme", "demo://alpha/config.json"));
  // The same list is read a second time by type; position by position this ties each URI to its
  // MIME type.
  EXPECT_THAT(Names(resources, "resources", "mimeType"),
              ElementsAre("text/markdown", "application/json"));
}

TEST_P(DemoMcpModes, CallsAndReadsAnswerWithTheRequestId) {
  Running s(Options(GetParam()));
  auto session = s.client().Initialize();
  struct Case {
    const char* method;
    json::object params;
    std::vector<std::string_view> path;  // into the result
    // Null means that the path only has to exist. The resources/read case uses this, and its
    // contents are examined after the loop.
    json::value want;
  };
  // The echo text holds <, > and & to show that they arrive unchanged. The sums cover both forms
  // of the answer: 2 + 3 as the structured number 5, and 1.5 + -4 as the text "-2.5".
  std::vector<Case> cases = {
      {"tools/call",
       {{"name", "echo"}, {"arguments", {{"text", "<hello & bye>"}}}},
       {"content"},
       testing::ParseJSON(R"([{"type":"text","text":"<hello & bye>"}])")},
      {"tools/call",
       {{"name", "add"}, {"arguments", {{"a", 2}, {"b", 3}}}},
       {"structuredContent", "sum"},
       5},
      {"tools/call",
       {{"name", "add"}, {"arguments", {{"a", 1.5}, {"b", -4}}}},
       {"content"},
       testing::ParseJSON(R"([{"type":"text","text":"-2.5"}])")},
      {"prompts/get",
       {{"name", "greeting"}, {"arguments", {{"name", "Ada"}}}},
       {"messages"},
       testing::ParseJSON(
           R"([{"role":"user","content":{"type":"text","text":"Please greet Ada warmly."}}])")},
      {"prompts/get", {{"name", "summarize"}}, {"description"}, "A summary request"},
      {"resources/read", {{"uri", "demo://alpha/readme"}}, {"contents"}, nullptr},
      {"ping", {}, {}, json::object{}},
  };
  // Each case has its own ID, 10 to 16 for the seven cases, so an answer that repeats an earlier
  // ID is noticed.
  std::int64_t id = 10;
  for (auto& c : cases) {
    auto m = s.client().Call(session, id, c.method, c.params);
    EXPECT_EQ(m.at("id"), id) << c.method;
    EXPECT_EQ(At(m, {"error"}), nullptr) << m;
    const json::value* got = At(m, {"result"});
    ASSERT_NE(got, nullptr) << m;
    // Descends one key at a time so that a failure names the key that is missing. The empty path
    // of ping leaves the whole result to be compared with {}.
    for (auto key : c.path) {
      got = At(*got, {key});
      ASSERT_NE(got, nullptr) << key << " in " << m;
    }
    if (!c.want.is_null()) {
      EXPECT_EQ(*got, c.want) << c.method << " " << common::json::Marshal(c.params);
    }
    ++id;
  }
  auto readme = s.client().Call(session, "r", "resources/read", {{"uri", "demo://alpha/readme"}});
  const auto& content = At(readme, {"result", "contents"})->get_array().at(0);
  EXPECT_EQ(content.at("uri"), "demo://alpha/readme");
  EXPECT_EQ(content.at("mimeType"), "text/markdown");
  EXPECT_THAT(std::string(content.at("text").as_string()), HasSubstr("# alpha"));
}

TEST_P(DemoMcpModes, BadCallsAnswerJsonRpcErrors) {
  Running s(Options(GetParam()));
  auto session = s.client().Initialize();
  struct Case {
    const char* method;
    json::object params;
    std::int64_t code;
    const char* message;
  };
  // An unknown tool or prompt counts as a bad parameter, -32602, whereas an unknown method has
  // -32601 and an unknown resource -32002. Numbers given as text are refused, not converted: "1"
  // for a fails although it could be read as 1.
  std::vector<Case> cases = {
      {"tools/destroy", {}, -32601, "Method not found: tools/destroy"},
      {"tools/call", {{"name", "rm"}}, -32602, "Unknown tool: rm"},
      {"tools/call", {}, -32602, "Invalid params: name is required"},
      {"tools/call", {{"name", "echo"}}, -32602, "Invalid params: argument \"text\" is required"},
      {"tools/call",
       {{"name", "add"}, {"arguments", {{"a", "1"}, {"b", 2}}}},
       -32602,
       "Invalid params: argument \"a\" must be a number"},
      {"tools/call",
       {{"name", "echo"}, {"arguments", "x"}},
       -32602,
       "Invalid params: arguments must be an object"},
      {"tools/call",
       {{"name", "slow"}, {"arguments", {{"ms", -1}}}},
       -32602,
       "Invalid params: ms must not be negative"},
      {"prompts/get", {{"name", "nothing"}}, -32602, "Unknown prompt: nothing"},
      {"prompts/get",
       {{"name", "greeting"}},
       -32602,
       "Invalid params: argument \"name\" is required"},
      {"resources/read",
       {{"uri", "demo://alpha/missing"}},
       -32002,
       "Resource not found: demo://alpha/missing"},
  };
  for (auto& c : cases) {
    auto m = s.client().Call(session, "e", c.method, c.params);
    EXPECT_EQ(m.at("id"), "e");
    // A JSON-RPC response carries either a result or an error, so the result has to be absent and
    // not merely empty.
    EXPECT_EQ(At(m, {"result"}), nullptr) << m;
    ASSERT_NE(At(m, {"error"}), nullptr) << m;
    EXPECT_EQ(*At(m, {"error", "code"}), c.code) << m;
    EXPECT_EQ(*At(m, {"error", "message"}), c.message) << m;
  }
  // params that are not an object
  auto r =
      s.client().Post(R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":[1]})", session);
  // The message itself is well formed, so an array for params is reported as invalid parameters
  // rather than as an invalid request.
  EXPECT_EQ(*At(McpTestClient::Message(r), {"error", "code"}), -32602);
}

TEST(DemoMcpSessions, LaterRequestsNeedAKnownSession) {
  Running s(Options(AnswerMode::SSE));
  auto& client = s.client();
  auto session = client.Initialize();
  auto list = McpTestClient::Request(7, "tools/list");

  struct Case {
    const char* what;
    std::string session;
    int status;
    std::int64_t code;
  };
  // The two refusals differ so that a client can tell a forgotten header, 400, from a session that
  // no longer exists, 404. The unknown ID has the shape of a valid one, so it is refused for being
  // unknown and not for its form.
  for (const auto& c :
       {Case{"no session", "", 400, -32600},
        Case{"unknown session", "8d0c4d5e-0000-4000-8000-000000000000", 404, -32001},
        Case{"own session", session, 200, 0}}) {
    auto r = client.Post(list, c.session);
    EXPECT_EQ(r.StatusCode, c.status) << c.what << ": " << r.Body;
    // The accepted answer comes as an event stream from this server, so the plain JSON
    // expectations below do not fit it, and its code of 0 is not used.
    if (c.status == 200) continue;
    // Session errors come as plain JSON whatever the server's framing.
    EXPECT_EQ(r.Header.Get("Content-Type"), "application/json") << c.what;
    auto m = common::json::Parse(r.Body);
    ASSERT_TRUE(m.ok()) << r.Body;
    // The request's ID is returned even though the session was refused, so the client can match
    // the error to its call.
    EXPECT_EQ(m->at("id"), 7) << c.what;
    EXPECT_EQ(*At(*m, {"error", "code"}), c.code) << c.what;
  }

  // A notification is accepted without a body.
  auto note = client.Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session);
  EXPECT_EQ(note.StatusCode, 202);
  EXPECT_EQ(note.Body, "");

  // Ending the session makes it unknown.
  common::http::ClientRequest del{"DELETE", client.URL(), {}, ""};
  // The same request is sent twice below: the first ends the session with 200, the second finds it
  // gone and gets 404, as does a list call in between.
  del.Header.Set("Mcp-Session-Id", session);
  EXPECT_EQ(client.Send(del).StatusCode, 200);
  EXPECT_EQ(client.Post(list, session).StatusCode, 404);
  EXPECT_EQ(client.Send(del).StatusCode, 404);
}

TEST(DemoMcpSessions, MalformedMessagesAndRevisionsAreRefused) {
  Running s(Options(AnswerMode::JSON));
  auto& client = s.client();
  auto session = client.Initialize();
  // Three stages of failure: text that is no JSON, JSON that is no object, and an object whose
  // method is not a string. Either the parse error, -32700, or the invalid request, -32600, is
  // accepted for each of them.
  for (const char* body : {"not json", "[]", R"({"jsonrpc":"2.0","id":1,"method":5})"}) {
    auto r = client.Post(body, session);
    EXPECT_EQ(r.StatusCode, 400) << body;
    auto m = common::json::Parse(r.Body);
    ASSERT_TRUE(m.ok()) << r.Body;
    EXPECT_THAT(m->at("error").at("code").as_int64(), ::testing::AnyOf(-32700, -32600)) << body;
  }
  // The revision in the header is examined on each request, even within a valid session. Unlike
  // initialize, which answers with another revision, a request that names an unsupported one is
  // refused.
  auto old = client.Post(McpTestClient::Request(1, "tools/list"), session,
                         {{"mcp-protocol-version", "2023-01-01"}});
  EXPECT_EQ(old.StatusCode, 400);
  EXPECT_THAT(old.Body, HasSubstr("unsupported protocol version 2023-01-01"));
  auto current = client.Post(McpTestClient::Request(1, "tools/list"), session,
                             {{"mcp-protocol-version", "2025-06-18"}});
  EXPECT_EQ(current.StatusCode, 200);
}

TEST(DemoMcpHealth, HealthAnswersAndGetOnMcpIsNotOffered) {
  Running s(Options(AnswerMode::JSON));
  auto health = s.client().Send({"GET", s.host().URL() + "/health", {}, ""});
  EXPECT_EQ(health.StatusCode, 200);
  EXPECT_EQ(health.Body, "OK");
  auto get = s.client().Send({"GET", s.host().URL() + "/mcp", {}, ""});
  // The path exists but does not take GET, hence 405 and not 404.
  EXPECT_EQ(get.StatusCode, 405);
}

TEST(DemoMcpSecret, ReportsWhetherTheInjectedSecretArrivedNeverItsValue) {
  auto options = Options(AnswerMode::SSE);
  options.RequireHeader = "X-Api-Key";
  options.RequireQuery = "api_key";
  Running s(options);
  // A value this distinctive cannot turn up in an answer by chance, so finding it in a body means
  // that it was passed on.
  const std::string secret = "s3cr3t-Value_42";
  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    std::string query;
    bool header_present;
    bool query_present;
  };
  // Presence means a non-empty value under the right name: text around the secret does not matter,
  // header names ignore case, and empty values count as missing. In the "empty query" case api_key
  // is empty and the secret stands under another name, so the query is reported as missing.
  std::vector<Case> cases = {
      {"nothing", {}, "", false, false},
      {"header", {{"X-Api-Key", "Token " + secret}}, "", true, false},
      {"header in another case", {{"x-api-key", secret}}, "", true, false},
      {"empty header", {{"X-Api-Key", ""}}, "", false, false},
      {"query", {}, "?api_key=" + secret, false, true},
      {"empty query", {}, "?api_key=&other=" + secret, false, false},
      {"both", {{"X-Api-Key", secret}}, "?x=1&api_key=" + secret, true, true},
  };
  for (const auto& c : cases) {
    auto session = s.client().Initialize(c.headers, c.query);
    // Uses Post and not Call because the search for the secret needs the raw body, including
    // whatever the parsed message would not show.
    auto r = s.client().Post(McpTestClient::Request(1, "tools/call", {{"name", "secret_check"}}),
                             session, c.headers, c.query);
    ASSERT_EQ(r.StatusCode, 200) << c.what;
    EXPECT_THAT(r.Body, Not(HasSubstr(secret))) << c.what;
    auto m = McpTestClient::Message(r);
    EXPECT_EQ(*At(m, {"result", "structuredContent", "header"}),
              (json::object{{"name", "X-Api-Key"}, {"present", c.header_present}}))
        << c.what;
    EXPECT_EQ(*At(m, {"result", "structuredContent", "query"}),
              (json::object{{"name", "api_key"}, {"present", c.query_present}}))
        << c.what;
    EXPECT_THAT(ToolText(m), HasSubstr(c.header_present ? "header X-Api-Key: present"
                                                        : "header X-Api-Key: missing"));
  }

  // Neither a header nor a query name is required here, so the tool says so even though the call
  // carries a header with the secret.
  Running plain(Options(AnswerMode::JSON));
  auto session = plain.client().Initialize();
  auto m = plain.client().Call(session, 1, "tools/call", {{"name", "secret_check"}},
                               {{"X-Api-Key", secret}});
  EXPECT_EQ(ToolText(m), "no secret is configured for this server");
}

TEST(DemoMcpSlow, WaitsBeforeAnsweringWithoutHoldingUpOtherCalls) {
  auto options = Options(AnswerMode::SSE);
  // Long enough for the echo call to finish during the wait, short enough that the get() at the
  // end does not hold up the test run.
  options.MaxSlowWait = 5s;
  Running s(options);
  auto session = s.client().Initialize();

  auto start = std::chrono::steady_clock::now();
  auto m =
      s.client().Call(session, 1, "tools/call", {{"name", "slow"}, {"arguments", {{"ms", 300}}}});
  // Only the lower bound is tested; an upper one would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(ToolText(m), "waited 300ms");

  // A long wait (capped at MaxSlowWait) is in flight while another call is answered.
  McpTestClient other(s.host().URL());
  auto slow = std::async(std::launch::async, [&] {
    return other.Call(session, 2, "tools/call",
                      {{"name", "slow"}, {"arguments", {{"ms", 600000}}}});
  });
  auto echo = s.client().Call(session, 3, "tools/call",
                              {{"name", "echo"}, {"arguments", {{"text", "meanwhile"}}}});
  EXPECT_EQ(ToolText(echo), "meanwhile");
  // A wait of zero only asks for the state: the slow call is still open although the echo has been
  // answered.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  // The text gives the time really waited: the 600000 ms asked for are cut to 5000.
  EXPECT_EQ(ToolText(slow.get()), "waited 5000ms");
}

// The ask tool from the upstream end: the question on the call's stream, the answer POSTed in
// the same session, then the result on the first stream.
class DemoMcpAsk : public ::testing::TestWithParam<AnswerMode> {
 protected:
  // The stream pointer is empty if the call could not be opened, so tests have to assert it before
  // using the rest.
  struct OpenCall {
    std::unique_ptr<common::http::StreamedResponse> stream;
    json::value question;
    std::string rest;  // bytes read after the first event
  };

  // POSTs an ask call and reads its stream up to the end of the first event.
  static OpenCall StartAsk(McpTestClient& client, const std::string& session,
                           const json::value& id) {
    OpenCall call;
    // The request is built by hand because the response has to be read in pieces: the server keeps
    // the stream open until the question is answered, so waiting for a complete response here
    // would block before the test could answer.
    common::http::ClientRequest req{
        "POST", client.URL(), {}, McpTestClient::Request(id, "tools/call", {{"name", "ask"}})};
    req.Header.Set("Content-Type", "application/json");
    req.Header.Set("Accept", "application/json, text/event-stream");
    req.Header.Set("Mcp-Session-Id", session);
    auto s = client.Loop().Run(client.Client().Stream(common::Context::Background(), req));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
    if (!s.ok()) return call;
    call.stream = std::move(*s);
    EXPECT_EQ(call.stream->StatusCode(), 200);
    EXPECT_EQ(call.stream->Header().Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(call.stream->Header().Get("Mcp-Session-Id"), session);
    std::string got;
    // A blank line ends an event, but a read may stop in the middle of one or run past its end, so
    // bytes are gathered until the blank line shows up.
    while (got.find("\n\n") == std::string::npos) {
      char buf[4096];
      auto n = client.Loop().Run(call.stream->Read(buf, sizeof buf));
      if (!n.ok() || *n == 0) {
        ADD_FAILURE() << "stream ended before the first event: " << got;
        return call;
      }
      got.append(buf, *n);
    }
    // The cut lies behind the blank line. If "A", a blank line and "B" arrived in one read, the
    // event A is parsed here and "B" is kept for Finish; dropping it would lose the start of the
    // next event.
    auto end = got.find("\n\n") + 2;
    auto events = testing::ParseEvents(got.substr(0, end));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(events.at(0).first, "message");
    call.question = common::json::Parse(events.at(0).second).value();
    call.rest = got.substr(end);
    return call;
  }

  // The rest of the stream, up to its end.
  static std::string Finish(McpTestClient& client, OpenCall& call) {
    // Returns only when the server closes the stream. It therefore has to come after the answer
    // has been posted, or with an ElicitationTimeout short enough to end the wait.
    auto rest = client.Loop().Run(call.stream->ReadAll());
    EXPECT_TRUE(rest.ok()) << (rest.ok() ? "" : rest.error().Message());
    return call.rest + (rest.ok() ? *rest : "");
  }

  // The body supplies the "result" or "error" member. The ID is a JSON value so that its kind is
  // kept: 5 and "5" are different IDs, which the stray answers below make use of.
  static std::string Reply(const json::value& id, json::object body) {
    json::object o{{"jsonrpc", "2.0"}, {"id", id}};
    for (auto& kv : body) o[kv.key()] = kv.value();
    return common::json::Marshal(o);
  }
};

// Both framings are run because the ask tool has to answer with an event stream in either, even
// when the server otherwise sends plain JSON; StartAsk checks the content type.
INSTANTIATE_TEST_SUITE_P(Framing, DemoMcpAsk, ::testing::Values(AnswerMode::JSON, AnswerMode::SSE),
                         [](const auto& info) { return std::string(AnswerModeName(info.param)); });

TEST_P(DemoMcpAsk, QuestionThenAnswerThenResultOnTheFirstStream) {
  auto options = Options(GetParam());
  // These names come back as the enum of the question's schema.
  options.Platforms = {"github", "gitlab"};
  Running s(options);
  auto& client = s.client();
  auto session = client.Initialize();

  auto call = StartAsk(client, session, 7);
  ASSERT_TRUE(call.stream);
  const auto& q = call.question;
  EXPECT_EQ(q.at("jsonrpc"), "2.0");
  EXPECT_EQ(q.at("method"), "elicitation/create");
  // Asserted because the stray answers below are computed from the ID as an integer.
  ASSERT_TRUE(q.at("id").is_int64()) << q;
  EXPECT_NE(q.at("id"), 7) << "the question carries the server's own id";
  EXPECT_EQ(*At(q, {"params", "requestedSchema", "type"}), "object");
  EXPECT_EQ(*At(q, {"params", "requestedSchema", "properties", "platform"}),
            testing::ParseJSON(
                R"({"type":"string","title":"Platform",)"
                R"("description":"Where the work should happen","enum":["github","gitlab"]})"));
  EXPECT_TRUE(At(q, {"params", "message"})->is_string());

  // Answers that name no waiting question are refused and leave the question open.
  struct Stray {
    const char* what;
    std::string session;
    json::value id;
  };
  // A valid session on the same server, so that an answer sent through it is refused for belonging
  // to another session and not for an unknown one.
  auto other_session = client.Initialize();
  // For a question with ID 5 these are 6, the text "5", and 5 itself sent in the other session. An
  // answer has to match in number, type and session.
  for (const auto& c :
       {Stray{"other id", session, q.at("id").as_int64() + 1},
        Stray{"id as text", session, json::value(std::to_string(q.at("id").as_int64()))},
        Stray{"other session", other_session, q.at("id")}}) {
    auto r = client.Post(
        Reply(c.id, {{"result", {{"action", "accept"}, {"content", {{"platform", "github"}}}}}}),
        c.session);
    EXPECT_EQ(r.StatusCode, 400) << c.what << ": " << r.Body;
  }

  auto ack = client.Post(
      Reply(q.at("id"),
            {{"result", {{"action", "accept"}, {"content", {{"platform", "gitlab"}}}}}}),
      session);
  // The answer is only acknowledged, without a body; what the tool makes of it travels on the
  // first stream. That it is accepted also shows that the strays did not use up the question.
  EXPECT_EQ(ack.StatusCode, 202) << ack.Body;
  EXPECT_EQ(ack.Body, "");

  auto rest = Finish(client, call);
  auto events = testing::ParseEvents(rest);
  // Exactly one event follows the question, and then the stream ends.
  ASSERT_EQ(events.size(), 1u) << rest;
  EXPECT_EQ(events[0].first, "message");
  auto result = common::json::Parse(events[0].second).value();
  EXPECT_EQ(result.at("id"), 7);
  EXPECT_EQ(*At(result, {"result", "structuredContent"}),
            testing::ParseJSON(R"({"action":"accept","content":{"platform":"gitlab"}})"));
  EXPECT_EQ(*At(result, {"result", "isError"}), false);
  EXPECT_THAT(ToolText(result), HasSubstr("gitlab"));

  // The question is answered: a second answer finds nothing waiting.
  auto again = client.Post(Reply(q.at("id"), {{"result", {{"action", "accept"}}}}), session);
  EXPECT_EQ(again.StatusCode, 400);
}

TEST_P(DemoMcpAsk, EveryKindOfAnswerIsReported) {
  Running s(Options(GetParam()));
  auto& client = s.client();
  auto session = client.Initialize();
  struct Case {
    const char* what;
    json::object reply;
    bool is_error;
    const char* text;
  };
  // Declining and cancelling are ordinary outcomes, so isError stays false. An error sent by the
  // client sets it, but still arrives as a tool result and not as a JSON-RPC error of the call.
  std::vector<Case> cases = {
      {"decline", {{"result", {{"action", "decline"}}}}, false, "The user answered \"decline\""},
      {"cancel", {{"result", {{"action", "cancel"}}}}, false, "The user answered \"cancel\""},
      {"error",
       {{"error", {{"code", -32000}, {"message", "no user"}}}},
       true,
       "The client answered with an error: no user"},
  };
  for (auto& c : cases) {
    // The case name doubles as the request ID, which also covers text IDs on the ask stream.
    auto call = StartAsk(client, session, c.what);
    ASSERT_TRUE(call.stream) << c.what;
    auto ack = client.Post(Reply(call.question.at("id"), c.reply), session);
    EXPECT_EQ(ack.StatusCode, 202) << c.what;
    auto events = testing::ParseEvents(Finish(client, call));
    ASSERT_EQ(events.size(), 1u) << c.what;
    auto result = common::json::Parse(events[0].second).value();
    EXPECT_EQ(result.at("id"), c.what);
    EXPECT_EQ(*At(result, {"result", "isError"}), c.is_error) << c.what;
    EXPECT_EQ(ToolText(result), c.text);
  }
}

TEST_P(DemoMcpAsk, UnansweredQuestionEndsTheStreamWithAnError) {
  auto options = Options(GetParam());
  // Short, because Finish below waits this long: nobody answers, and only the timeout closes the
  // stream.
  options.ElicitationTimeout = 300ms;
  Running s(options);
  auto& client = s.client();
  auto session = client.Initialize();
  auto call = StartAsk(client, session, 9);
  ASSERT_TRUE(call.stream);
  auto events = testing::ParseEvents(Finish(client, call));
  ASSERT_EQ(events.size(), 1u);
  auto m = common::json::Parse(events[0].second).value();
  EXPECT_EQ(m.at("id"), 9);
  // Here the call itself fails with a JSON-RPC error, unlike an error sent by the client, which
  // becomes a tool result.
  EXPECT_EQ(*At(m, {"error", "code"}), -32603);
  EXPECT_EQ(*At(m, {"error", "message"}), "no answer to elicitation/create within 300ms");
  // The expired question takes no answer.
  auto late =
      client.Post(Reply(call.question.at("id"), {{"result", {{"action", "accept"}}}}), session);
  EXPECT_EQ(late.StatusCode, 400);
}

TEST_P(DemoMcpAsk, NeedsAClientThatTakesEventStreams) {
  Running s(Options(GetParam()));
  auto session = s.client().Initialize();
  // The question can only be sent on an event stream, so a client that accepts nothing but JSON is
  // refused at once and no question is opened, whichever framing the server uses.
  auto m = s.client().Call(session, 1, "tools/call", {{"name", "ask"}},
                           {{"Accept", "application/json"}});
  EXPECT_EQ(*At(m, {"error", "code"}), -32600);
}

}  // namespace
}  // namespace quorvex::devstack
