// Elicitation end to end: an upstream question relayed to the client on the call's event stream,
// the client's answer sent upstream and acknowledged 202, the call's result relayed after it, the
// session's elicitation cleared; the platform choice narrowed; two proxies on one Redis; the
// sweep of parked streams; a client that stops reading the relayed stream.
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

  json::object StoredSession(const std::string& session) {
    return common::json::Parse(Get("session:" + session))->as_object();
  }

  // Waits until the stored session has no elicitation any more.
  bool ElicitationCleared(const std::string& session) {
    for (int i = 0; i < 100; ++i) {
      if (!StoredSession(session).contains("elicitation_context")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string alice_;
};

TEST_F(ElicitationTest, AcceptedAndDeclinedRoundTrips) {
  struct Case {
    std::string action;
    std::string answerID;  // empty: the question's own id
  } cases[] = {{"accept", ""}, {"decline", "999"}};
  for (const auto& c : cases) {
    const std::string session = Open(alice_);
    quorvex::testing::RawHttpClient call(server().Port());
    EventStream events(call);
    auto question = Ask(call, events, session);
    ASSERT_EQ(question.at("method"), "elicitation/create") << common::json::Marshal(question);
    EXPECT_EQ(question.at("jsonrpc"), "2.0");
    const json::value qid = question.at("id");
    // Nothing configured, nothing preferred: no platform is offered.
    EXPECT_EQ(
        common::json::Marshal(
            question.at("params").at("requestedSchema").at("properties").at("platform").at("enum")),
        "[]");

    auto ctx = StoredSession(session).at("elicitation_context").as_object();
    EXPECT_EQ(ctx.at("mcp_server_id"), "srv-asker");
    EXPECT_EQ(ctx.at("pending_mcp_call_request_id"), qid);
    EXPECT_THAT(std::string(ctx.at("mcp_server_url").as_string()), ::testing::EndsWith("/mcp"));

    const std::string id = c.answerID.empty() ? common::json::Marshal(qid) : c.answerID;
    std::string content = c.action == "accept" ? R"(,"content":{"platform":"gitlab"})" : "";
    auto ack = Post(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"action":")" + c.action +
                        "\"" + content + "}}",
                    alice_, session);
    EXPECT_EQ(ack.status, 202) << ack.body;
    EXPECT_EQ(ack.body,
              R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{")" + c.action + "\":true}}\n");
    EXPECT_EQ(ack.headers.Get("Mcp-Session-Id"), session);
    EXPECT_EQ(ack.headers.Get("Content-Type"), "application/json");

    // The call's result follows on the first answer's stream, with the client's own id.
    auto result = events.Next();
    ASSERT_TRUE(result) << c.action;
    auto parsed = common::json::Parse(*result);
    ASSERT_TRUE(parsed.ok()) << *result;
    EXPECT_EQ(parsed->at("id"), "call-1");
    EXPECT_THAT(*result, HasSubstr(c.action)) << *result;
    EXPECT_TRUE(events.Ended());
    EXPECT_TRUE(ElicitationCleared(session));
  }
}

TEST_F(ElicitationTest, AnswersWithoutAnElicitationOrWithAnError) {
  const std::string session = Open(alice_);
  EXPECT_EQ(
      Post(R"({"jsonrpc":"2.0","id":5,"result":{"action":"accept"}})", alice_, session).body,
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"no active elicitation context found in session"}})"
      "\n");
  EXPECT_EQ(
      Post(R"({"jsonrpc":"2.0","id":5,"error":{"code":-1,"message":"no"}})", alice_, session).body,
      R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not implemented"}})"
      "\n");
  EXPECT_FALSE(Logged("No active elicitation context in session").empty());
}

TEST_F(ElicitationTest, AnAnswerTheUpstreamRejectsIsStillAcknowledged) {
  service::testing::ScriptedUpstream up;
  up.Answer(400, "application/json", R"({"error":"no"})");
  const std::string session = Open(alice_);
  auto record = StoredSession(session);
  record["elicitation_context"] =
      json::object{{"mcp_server_id", "srv-x"},       {"mcp_server_url", up.URL() + "/mcp"},
                   {"mcp_session_id", "up-session"}, {"created_at", "2024-05-01T10:00:00Z"},
                   {"requires_secrets", false},      {"pending_mcp_call_request_id", "q-1"}};
  Set("session:" + session, common::json::Marshal(record));
  auto ack = Post(R"({"jsonrpc":"2.0","id":8,"result":{"action":"cancel"}})", alice_, session);
  EXPECT_EQ(ack.status, 202);
  EXPECT_EQ(ack.body, R"({"jsonrpc":"2.0","id":8,"result":{"cancel":true}})"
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
  EXPECT_TRUE(ElicitationCleared(session));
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

TEST_F(ElicitationTest, ParkedStreamsOlderThanTwoMinutesAreSwept) {
  // Two upstream streams that stay open until the client lets go.
  quorvex::testing::TestHTTPServer upstream([](common::http::Router& r) {
    r.GET("/stream", [](common::http::RequestContext& c) -> asio::awaitable<void> {
      c.Header("Content-Type", "text/event-stream");
      (void)co_await c.Write(": open\n\n");
      (void)co_await common::runtime::SleepFor(c.Context(), 60s);
    });
  });
  common::http::Client client;
  auto open = [&]() {
    return Run([&]() -> asio::awaitable<std::unique_ptr<common::http::StreamedResponse>> {
      common::http::ClientRequest req;
      req.URL = "http://127.0.0.1:" + std::to_string(upstream.Port()) + "/stream";
      auto r = co_await client.Stream(bg_, req);
      co_return r ? std::move(*r) : nullptr;
    });
  };
  const auto now = std::chrono::system_clock::now();
  PendingElicitation stale, fresh;
  stale.ResponseBody = open();
  stale.CreatedAt = now - 121s;
  fresh.ResponseBody = open();
  fresh.CreatedAt = now - 100s;
  ASSERT_TRUE(stale.ResponseBody && fresh.ResponseBody);
  dispatcher().parkElicitation("stale-session", std::move(stale));
  dispatcher().parkElicitation("fresh-session", std::move(fresh));

  EXPECT_EQ(dispatcher().sweepStaleConnections(now), 1u);
  EXPECT_FALSE(dispatcher().takePendingElicitation("stale-session"));
  auto kept = dispatcher().takePendingElicitation("fresh-session");
  ASSERT_TRUE(kept);
  kept->ResponseBody->Close();
}

}  // namespace
}  // namespace quorvex::proxy::handler::testing
