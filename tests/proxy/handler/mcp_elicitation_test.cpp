// Elicitation end to end: an upstream question relayed to the client on the call's event stream
// under an id of the proxy's, the client's answer sent upstream under the upstream's id and
// acknowledged 202, the call's result relayed after it; the platform choice narrowed; two proxies
// on one Redis; a client that stops reading the relayed stream; a stop while a question waits.
#include "mcp_endpoint_fixture.hpp"
#include "tools/devstack/demo_mcp_host.hpp"

namespace quorvex::proxy::handler::testing {
namespace {

using devstack::AnswerMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the events of a streamed answer from an open connection.
class EventStream {
 public:
  explicit EventStream(quorvex::testing::RawHttpClient& c) : c_(c) {}

  // The data of the next event (its "data:" lines joined), or nullopt when the stream ended or
  // nothing came within the time.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto end = buf_.find("\n\n");
      if (end != std::string::npos) {
        std::string event = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        std::string data;
        std::size_t pos = 0;
        while (pos <= event.size()) {
          auto nl = event.find('\n', pos);
          std::string line =
              event.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
          if (line.starts_with("event:")) types_.push_back(line.substr(6));
          if (line.starts_with("data: ")) data += (data.empty() ? "" : "\n") + line.substr(6);
          if (nl == std::string::npos) break;
          pos = nl + 1;
        }
        if (data.empty()) continue;
        return data;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto more = c_.ReadBodySome(left);
      if (!more) return std::nullopt;
      buf_ += *more;
    }
  }
  // Whether the stream ended properly (its last chunk arrived) after everything read.
  bool Ended() {
    while (auto more = c_.ReadBodySome(5000ms)) buf_ += *more;
    return c_.Ended();
  }
  const std::vector<std::string>& Types() const { return types_; }

 private:
  quorvex::testing::RawHttpClient& c_;
  std::string buf_;
  std::vector<std::string> types_;
};

class ElicitationTest : public MCPEndpointTest {
 protected:
  void SetUp() override {
    MCPEndpointTest::SetUp();
    if (!cache_) return;
    auto& demo = StartDemo("asker", AnswerMode::JSON, "a_");
    auto server = service::testing::Upstream("asker", {demo.URL()});
    StoreServers({server});
    Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_)); });
    alice_ = Token("alice");
  }

  // Starts `tools/call` of the ask tool on `c` in `session` (on front `frontIndex`) and reads the
  // question event: its JSON.
  json::object Ask(quorvex::testing::RawHttpClient& c, EventStream& events,
                   const std::string& session) {
    EXPECT_TRUE(c.Send(PostBytes(
        R"({"jsonrpc":"2.0","id":"call-1","method":"tools/call","params":{"name":"a_ask","arguments":{"message":"Which?"}}})",
        alice_, session)));
    auto head = c.ReadHead();
    EXPECT_TRUE(head);
    if (!head) return {};
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(head->headers.Get("Mcp-Session-Id"), session);
    auto data = events.Next();
    EXPECT_TRUE(data);
    if (!data) return {};
    EXPECT_THAT(events.Types(), ElementsAre(" message"));
    return common::json::Parse(*data)->as_object();
  }

  // The question `id` of the session as kept for its answer; "<missing>" when none waits.
  std::string Question(const std::string& session, const json::value& id) {
    return id.is_string() ? Get("session_question:" + session + ":" + std::string(id.as_string()))
                          : std::string("<missing>");
  }

  std::string alice_;
};

TEST_F(ElicitationTest, AcceptedAndDeclinedRoundTrips) {
  for (std::string action : {"accept", "decline"}) {
    const std::string session = Open(alice_);
    quorvex::testing::RawHttpClient call(server().Port());
    EventStream events(call);
    auto question = Ask(call, events, session);
    ASSERT_EQ(question.at("method"), "elicitation/create") << common::json::Marshal(question);
    EXPECT_EQ(question.at("jsonrpc"), "2.0");
    // The client sees the question under an id of the proxy's; the upstream's own is kept for
    // the answer.
    const json::value qid = question.at("id");
    ASSERT_TRUE(qid.is_string());
    EXPECT_THAT(std::string(qid.as_string()), ::testing::StartsWith("quorvex-"));
    auto kept = common::json::Parse(Question(session, qid));
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->at("server_id"), "srv-asker");
    EXPECT_EQ(kept->at("method"), "elicitation/create");
    EXPECT_THAT(std::string(kept->at("url").as_string()), ::testing::EndsWith("/mcp"));
    // Nothing configured, nothing preferred: no platform is offered.
    EXPECT_EQ(
        common::json::Marshal(
            question.at("params").at("requestedSchema").at("properties").at("platform").at("enum")),
        "[]");

    // An answer to a question that is not there is refused, and changes nothing.
    auto stray = Post(R"({"jsonrpc":"2.0","id":"quorvex-none","result":{"action":"accept"}})",
                      alice_, session);
    EXPECT_THAT(stray.body, HasSubstr("no active elicitation context found in session"));

    const std::string id = common::json::Marshal(qid);
    std::string content = action == "accept" ? R"(,"content":{"platform":"gitlab"})" : "";
    auto ack = Post(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"action":")" + action + "\"" +
                        content + "}}",
                    alice_, session);
    EXPECT_EQ(ack.status, 202) << ack.body;
    EXPECT_EQ(ack.body,
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{")" + action + "\":true}}\n");
    EXPECT_EQ(ack.headers.Get("Mcp-Session-Id"), session);
    EXPECT_EQ(ack.headers.Get("Content-Type"), "application/json");
    // Answered once: the question is gone.
    EXPECT_EQ(Question(session, qid), "<missing>");

    // The call's result follows on the first answer's stream, with the client's own id.
    auto result = events.Next();
    ASSERT_TRUE(result) << action;
    auto parsed = common::json::Parse(*result);
    ASSERT_TRUE(parsed.ok()) << *result;
    EXPECT_EQ(parsed->at("id"), "call-1");
    EXPECT_THAT(*result, HasSubstr(action)) << *result;
    EXPECT_TRUE(events.Ended());
  }
}

TEST_F(ElicitationTest, AnswersWithoutAPendingQuestion) {
  const std::string session = Open(alice_);
  const std::string refused =
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"no active elicitation context found in session"}})"
      "\n";
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":5,"result":{"action":"accept"}})", alice_, session).body,
            refused);
  EXPECT_EQ(
      Post(R"({"jsonrpc":"2.0","id":5,"error":{"code":-1,"message":"no"}})", alice_, session).body,
      refused);
  EXPECT_FALSE(Logged("No active elicitation context in session").empty());
}

// The answer reaches the upstream that asked under the upstream's id, with nothing of the client's
// message but the answer, and is acknowledged even when the upstream refuses it.
TEST_F(ElicitationTest, AnAnswerTheUpstreamRejectsIsStillAcknowledged) {
  service::testing::ScriptedUpstream up;
  up.Answer(400, "application/json", R"({"error":"no"})");
  const std::string session = Open(alice_);
  Set("session_question:" + session + ":quorvex-q",
      common::json::Marshal(json::object{{"server_id", "srv-x"},
                                         {"url", up.URL() + "/mcp"},
                                         {"session_id", "up-session"},
                                         {"upstream_id", "q-1"},
                                         {"method", "elicitation/create"},
                                         {"requires_secrets", false}}));
  auto ack = Post(
      R"({"jsonrpc":"2.0","id":"quorvex-q","result":{"action":"cancel"},"params":{"name":"x"},"_meta":{"k":1}})",
      alice_, session);
  EXPECT_EQ(ack.status, 202);
  EXPECT_EQ(ack.body, R"({"jsonrpc":"2.0","id":"quorvex-q","result":{"cancel":true}})"
                      "\n");
  auto requests = up.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.body, R"({"jsonrpc":"2.0","id":"q-1","result":{"action":"cancel"}})");
  EXPECT_EQ(sent.headers.Get("Mcp-Session-Id"), "up-session");
  EXPECT_FALSE(Logged("MCP server returned non-OK status").empty());
}

TEST_F(ElicitationTest, ThePlatformChoiceIsNarrowedToPreferredConfiguredAdapters) {
  // A template with three adapters; the user holds secrets of two and prefers another order.
  common::vault::SecretTemplate tmpl;
  for (std::string adapter : {"github", "gitlab", "bitbucket"}) {
    common::vault::SecretSpec spec;
    spec.Name = adapter + "_token";
    spec.Adapter = adapter;
    spec.Injection.Method = "header";
    spec.Injection.HeaderName = "X-" + adapter;
    tmpl.Secrets.push_back(spec);
  }
  auto servers = CachedServers();
  servers[0].RequiresSecrets = true;
  StoreServers(servers);
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheTemplate(bg_, "srv-asker", tmpl));
    CO_ASSERT_NO_ERROR(co_await cache_->SetPreferredAdapters(
        bg_, "alice", "srv-asker", std::vector<std::string>{"bitbucket", "gitlab", "github"}));
  });
  auto login = Stack().VaultLogin(alice_);
  Stack().VaultWrite(login.ClientToken, "users/" + login.EntityID + "/servers/srv-asker",
                     json::object{{"github_token", "a"}, {"gitlab_token", "b"}});

  const std::string session = Open(alice_);
  quorvex::testing::RawHttpClient call(server().Port());
  EventStream events(call);
  auto question = Ask(call, events, session);
  ASSERT_TRUE(question.contains("params")) << common::json::Marshal(question);
  EXPECT_EQ(
      common::json::Marshal(
          question.at("params").at("requestedSchema").at("properties").at("platform").at("enum")),
      R"(["gitlab","github"])");
  auto ack = Post(R"({"jsonrpc":"2.0","id":)" + common::json::Marshal(question.at("id")) +
                      R"(,"result":{"action":"accept","content":{"platform":"gitlab"}}})",
                  alice_, session);
  EXPECT_EQ(ack.status, 202);
  EXPECT_TRUE(events.Next());
}

TEST_F(ElicitationTest, TheAnswerMayReachAnotherProxyProcess) {
  AddFront({});
  const std::string session = Open(alice_, 0);
  quorvex::testing::RawHttpClient call(server(0).Port());
  EventStream events(call);
  auto question = Ask(call, events, session);
  ASSERT_TRUE(question.contains("id"));
  auto ack = Post(R"({"jsonrpc":"2.0","id":)" + common::json::Marshal(question.at("id")) +
                      R"(,"result":{"action":"accept","content":{"platform":"github"}}})",
                  alice_, session, {}, 1);
  EXPECT_EQ(ack.status, 202) << ack.body;
  auto result = events.Next();
  ASSERT_TRUE(result);
  EXPECT_THAT(*result, HasSubstr("call-1"));
  EXPECT_TRUE(events.Ended());
}

// A client that takes the question and then stops reading, without closing, while the upstream
// keeps sending: the relay's write fails at the front's write deadline and the upstream stream
// is closed, instead of both being held for as long as the client stays connected.
TEST_F(ElicitationTest, AClientThatStopsReadingReleasesTheUpstreamStream) {
  StartFront({.server = {.WriteTimeout = 300ms}});
  std::atomic<bool> upstreamReleased{false};
  // Its own writes have no deadline: only the proxy closing the stream ends the flood.
  service::testing::StreamingUpstream flooder(
      "flood-session", [&](common::http::RequestContext& c) -> asio::awaitable<void> {
        if (co_await c.Write(
                R"(data: {"jsonrpc":"2.0","id":"q1","method":"elicitation/create","params":{"message":"Which?","requestedSchema":{"type":"object","properties":{}}}})"
                "\n\n")) {
          co_return;
        }
        const std::string note =
            R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"pad":")" +
            std::string(16384, 'x') + "\"}}\n\n";
        while (!co_await c.Write(note)) {
        }
        upstreamReleased = true;
      });
  auto server = service::testing::Upstream("flooder", {flooder.URL()});
  StoreServers({server});
  model::Tool flood;
  flood.Name = "flood";
  flood.ServerName = "flooder";
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, {flood}));
  });

  const std::string session = Open(alice_);
  quorvex::testing::RawHttpClient c(this->server().Port());
  EventStream events(c);
  ASSERT_TRUE(c.Send(PostBytes(
      R"({"jsonrpc":"2.0","id":"call-1","method":"tools/call","params":{"name":"flood","arguments":{}}})",
      alice_, session)));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
  auto question = events.Next();
  ASSERT_TRUE(question);
  EXPECT_THAT(*question, HasSubstr("elicitation/create"));

  // From here on the client reads nothing.
  for (int i = 0; i < 300 && !upstreamReleased; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(upstreamReleased);
  // The front serves on.
  EXPECT_EQ(Post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", alice_, session).status, 200);
}

// A stop whose grace passes while a question waits for its person: the call's stream carries an
// error answer that says so, and then ends in order, rather than being cut without one.
TEST_F(ElicitationTest, AStopPastItsGraceAnswersTheWaitingCall) {
  const std::string session = Open(alice_);
  quorvex::testing::RawHttpClient call(server().Port());
  EventStream events(call);
  auto question = Ask(call, events, session);
  ASSERT_EQ(question.at("method"), "elicitation/create") << common::json::Marshal(question);

  EXPECT_TRUE(Is(server().Stop(200ms), common::ErrDeadlineExceeded));
  auto last = events.Next(3000ms);
  ASSERT_TRUE(last);
  auto answer = common::json::Parse(*last);
  ASSERT_TRUE(answer.ok()) << *last;
  EXPECT_EQ(answer->at("id"), "call-1");
  EXPECT_EQ(answer->at("error").at("message"), "Handler error: server stopped") << *last;
  EXPECT_TRUE(events.Ended());
}

}  // namespace
}  // namespace quorvex::proxy::handler::testing
