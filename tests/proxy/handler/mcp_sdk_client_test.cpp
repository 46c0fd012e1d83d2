// The official MCP TypeScript SDK client through the proxy, as MCP applications connect: it must
// accept our initialize answer, session header, list answers and error answers (it refuses a
// JSON-RPC answer with any member beyond jsonrpc, id, result and error).
#include "common/messaging/message.hpp"
#include "mcp_endpoint_fixture.hpp"
#include "support/mcp_peers.hpp"

namespace quorvex::proxy::handler::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

json::object RunClient(const std::string& url, const std::string& token,
                       const std::vector<std::string>& args, int timeoutSeconds = 60) {
  std::vector<std::string> all = {url, token};
  all.insert(all.end(), args.begin(), args.end());
  auto r = quorvex::testing::RunInteropScript("sdk_client.mjs", all, timeoutSeconds);
  auto v = common::json::Parse(r.out);
  if (!v.ok() || !v->is_object()) {
    ADD_FAILURE() << "status " << r.status << "\nstdout: " << r.out << "\nstderr: " << r.err;
    return {};
  }
  EXPECT_EQ(r.status, 0) << r.out << "\n" << r.err;
  return v->as_object();
}

std::vector<std::string> NamesOf(const json::value& list, std::string_view key = "name") {
  std::vector<std::string> out;
  for (const auto& item : list.as_array()) out.emplace_back(item.at(key).as_string());
  return out;
}

TEST_F(MCPEndpointTest, SDKClientConnectsListsAndGetsErrorAnswers) {
  StoreServers({service::testing::Upstream("alpha", {"http://127.0.0.1:9/mcp"})});
  model::Tool t;
  t.Name = "search";
  t.Description = "finds things";
  t.ServerName = "alpha";
  t.InputSchema = *common::json::ParseGeneric(
      R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})");
  model::Prompt p;
  p.Name = "summary";
  p.ServerName = "alpha";
  model::Resource r;
  r.URI = "demo://alpha/readme";
  r.Name = "readme";
  r.MimeType = "text/markdown";
  r.ServerName = "alpha";
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, {t}));
    CO_ASSERT_NO_ERROR(co_await cache_->CachePromptList(bg_, {p}));
    CO_ASSERT_NO_ERROR(co_await cache_->CacheResourceList(bg_, {r}));
  });

  const std::string url = "http://127.0.0.1:" + std::to_string(server().Port()) + "/mcp";
  auto out = RunClient(url, Token("alice", {"team-a"}), {"lists"});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.at("ok"), true) << common::json::Marshal(out);
  EXPECT_EQ(out.at("server").at("name"), "quorvex-mcp-hub");
  EXPECT_EQ(out.at("sessionId").as_string().size(), 36u);
  EXPECT_TRUE(out.at("capabilities").as_object().contains("tools"));
  EXPECT_THAT(NamesOf(out.at("tools")), ElementsAre("search"));
  EXPECT_EQ(common::json::Marshal(out.at("tools").at(0).at("inputSchema")),
            R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})");
  EXPECT_THAT(NamesOf(out.at("prompts")), ElementsAre("summary"));
  EXPECT_THAT(NamesOf(out.at("resources"), "uri"), ElementsAre("demo://alpha/readme"));
  EXPECT_EQ(out.at("unknownTool").at("code"), 404);
  EXPECT_THAT(std::string(out.at("unknownTool").at("message").as_string()),
              HasSubstr("no mcp servers available"));
  EXPECT_THAT(out.at("errors").as_array(), IsEmpty()) << common::json::Marshal(out);
}

// Both ends written by others: the SDK client calls the SDK's reference server through the
// proxy, including the tool that asks the user a question mid-call (offered only to clients that
// declare elicitation, as the proxy's upstream sessions do).
TEST_F(MCPEndpointTest, SDKClientCallsTheReferenceServerThroughTheProxy) {
  quorvex::testing::ReferenceMCPServer everything;
  StoreServers({service::testing::Upstream("everything", {everything.URL()})});
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_));
    CO_ASSERT_NO_ERROR(co_await items_->RefreshPrompts(bg_));
    CO_ASSERT_NO_ERROR(co_await items_->RefreshResources(bg_));
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(server().Port()) + "/mcp";
  for (std::string action : {"accept", "decline"}) {
    auto out = RunClient(url, Token("alice", {"team-a"}), {"everything", action});
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.at("ok"), true) << common::json::Marshal(out);
    EXPECT_THAT(out.at("errors").as_array(), IsEmpty()) << common::json::Marshal(out);
    std::vector<std::string> tools;
    for (const auto& t : out.at("tools").as_array()) tools.emplace_back(t.as_string());
    EXPECT_THAT(tools, ::testing::IsSupersetOf({"echo", "trigger-elicitation-request"}));
    EXPECT_THAT(common::json::Marshal(out.at("echo")), HasSubstr("hello through the proxy"));
    EXPECT_EQ(out.at("prompt").at("messages").as_array().size(), 1u);
    EXPECT_FALSE(out.at("read").at("contents").as_array().empty());
    ASSERT_EQ(out.at("questions").as_array().size(), 1u) << common::json::Marshal(out);
    const std::string elicited = common::json::Marshal(out.at("elicited"));
    if (action == "accept") {
      EXPECT_THAT(elicited, HasSubstr("Name: Ann Example")) << elicited;
    } else {
      EXPECT_THAT(elicited, HasSubstr("declined")) << elicited;
    }
  }
  // Every upstream session of the calls, the elicitation's among them, was ended.
  quorvex::testing::RunOn(server().Pool().Context(0),
                          dispatcher().Upstream()->Client()->Ender()->Drain(bg_.WithTimeout(10s)));
  quorvex::testing::RunOn(pool_.Context(0), items_->MCP()->Ender()->Drain(bg_.WithTimeout(10s)));
  EXPECT_EQ(everything.OpenSessions(), 0);
}

// The text of a read's first content, without the time the reference server writes into it.
std::string Untimed(const json::value& read) {
  const auto& content = read.at("contents").at(0).as_object();
  std::string text(content.contains("text") ? content.at("text").as_string()
                                            : content.at("blob").as_string());
  if (content.contains("blob")) {
    auto decoded = common::messaging::Base64Decode(text);
    text = decoded ? *decoded : "<not base64>";
  }
  return std::string(content.at("uri").as_string()) + " " +
         std::string(content.at("mimeType").as_string()) + " " +
         text.substr(0, text.find(" created at "));
}

// Resource templates and completions, both ends written by others: what the SDK client gets
// through the proxy is what it gets from the reference server directly (the templates listed, the
// completions of a prompt's arguments and of a template's variable, reads of URIs that only a
// template produces), in both upstream-session modes.
TEST_F(MCPEndpointTest, SDKClientGetsTemplatesAndCompletionsAsFromTheReferenceServer) {
  quorvex::testing::ReferenceMCPServer everything;
  auto direct = RunClient(everything.URL() + "/mcp", "unused", {"templates"});
  ASSERT_FALSE(direct.empty());
  ASSERT_EQ(direct.at("ok"), true) << common::json::Marshal(direct);
  ASSERT_EQ(direct.at("templates").as_array().size(), 2u) << common::json::Marshal(direct);
  EXPECT_EQ(Untimed(direct.at("text")),
            "demo://resource/dynamic/text/4 text/plain Resource 4: This is a plaintext resource");

  StoreServers({service::testing::Upstream("everything", {everything.URL()})});
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await items_->RefreshPrompts(bg_));
    CO_ASSERT_NO_ERROR(co_await items_->RefreshResources(bg_));
    CO_ASSERT_NO_ERROR(co_await items_->RefreshResourceTemplates(bg_));
  });
  for (auto mode :
       {config::UpstreamSessionMode::PerCall, config::UpstreamSessionMode::PerClientSession}) {
    SCOPED_TRACE(mode == config::UpstreamSessionMode::PerCall ? "per call" : "per client session");
    StartFront({.upstreamSessions = mode});
    const std::string url = "http://127.0.0.1:" + std::to_string(server().Port()) + "/mcp";
    auto out = RunClient(url, Token("alice", {"team-a"}), {"templates"});
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.at("ok"), true) << common::json::Marshal(out);
    EXPECT_THAT(out.at("errors").as_array(), IsEmpty()) << common::json::Marshal(out);
    // JSON objects compare without regard to member order.
    for (const char* member : {"templates", "departments", "members", "resourceIds"}) {
      EXPECT_EQ(out.at(member), direct.at(member))
          << member << "\nproxy:  " << common::json::Marshal(out.at(member))
          << "\ndirect: " << common::json::Marshal(direct.at(member));
    }
    for (const char* member : {"text", "blob"}) {
      EXPECT_EQ(Untimed(out.at(member)), Untimed(direct.at(member))) << member;
    }
  }
}

// The SDK client ends its session with `terminateSession()` (DELETE /mcp): the proxy ends it, and
// the upstream session bound to it, which the counter built on the SDK's server package kept
// across the client's calls.
TEST_F(MCPEndpointTest, SDKClientEndsItsSessionAndTheBoundUpstreamSessionEnds) {
  StartFront({.upstreamSessions = config::UpstreamSessionMode::PerClientSession});
  quorvex::testing::CounterMCPServer counter;
  StoreServers({service::testing::Upstream("counter", {counter.URL()})});
  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_)); });
  quorvex::testing::RunOn(pool_.Context(0), items_->MCP()->Ender()->Drain(bg_.WithTimeout(10s)));
  const std::string url = "http://127.0.0.1:" + std::to_string(server().Port()) + "/mcp";
  auto out = RunClient(url, Token("alice", {"team-a"}), {"counter"});
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.at("ok"), true) << common::json::Marshal(out);
  EXPECT_EQ(common::json::Marshal(out.at("counts")), R"(["count: 1","count: 2"])");
  // `terminateSession` succeeded (it reports "Failed to terminate session" otherwise).
  EXPECT_TRUE(out.at("terminated").is_null()) << common::json::Marshal(out);
  EXPECT_TRUE(out.at("sessionAfterEnd").is_null()) << common::json::Marshal(out);
  EXPECT_THAT(out.at("errors").as_array(), IsEmpty()) << common::json::Marshal(out);
  quorvex::testing::RunOn(server().Pool().Context(0),
                          dispatcher().Upstream()->Client()->Ender()->Drain(bg_.WithTimeout(10s)));
  auto stats = counter.GetStats();
  EXPECT_EQ(stats.opened, 2);  // the listing's and the client session's
  EXPECT_EQ(stats.open, 0);
}

// What the reference server sends the client during a call reaches the SDK client as it would
// directly: a request for the client's model (sampling, answered after 6 s: longer than a first
// event may take, not longer than the call), progress of a long operation, and two questions of
// two calls outstanding at once; in both upstream-session modes.
TEST_F(MCPEndpointTest, SDKClientGetsWhatTheReferenceServerSendsDuringACall) {
  quorvex::testing::ReferenceMCPServer everything;
  StoreServers({service::testing::Upstream("everything", {everything.URL()})});
  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_)); });
  for (auto mode :
       {config::UpstreamSessionMode::PerCall, config::UpstreamSessionMode::PerClientSession}) {
    StartFront({.upstreamSessions = mode});
    const std::string url = "http://127.0.0.1:" + std::to_string(server().Port()) + "/mcp";
    auto out = RunClient(url, Token("alice", {"team-a"}), {"relay"});
    ASSERT_FALSE(out.empty());
    const std::string all = common::json::Marshal(out);
    EXPECT_EQ(out.at("ok"), true) << all;
    EXPECT_THAT(out.at("errors").as_array(), IsEmpty()) << all;
    EXPECT_THAT(std::string(out.at("sampling").as_string()), HasSubstr("sampled by the client"))
        << all;
    EXPECT_THAT(common::json::Marshal(out.at("sampled")), HasSubstr("hello model")) << all;
    EXPECT_EQ(common::json::Marshal(out.at("progress")), "[1,2,3,4]") << all;
    EXPECT_THAT(std::string(out.at("longOperation").as_string()), HasSubstr("completed")) << all;
    ASSERT_EQ(out.at("elicitedAtOnce").as_array().size(), 2u) << all;
    for (const auto& r : out.at("elicitedAtOnce").as_array()) {
      EXPECT_THAT(std::string(r.as_string()), HasSubstr("Ann Example")) << all;
    }
    EXPECT_EQ(out.at("questions").as_array().size(), 2u) << all;
  }
}

// Two questions in one call, and a call the client cancels, against a server built with the SDK's
// server package; in both upstream-session modes.
TEST_F(MCPEndpointTest, SDKClientAnswersTwoQuestionsOfOneCallAndCancelsACall) {
  quorvex::testing::CounterMCPServer counter;
  StoreServers({service::testing::Upstream("counter", {counter.URL()})});
  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_)); });
  int cancelled = 0;
  for (auto mode :
       {config::UpstreamSessionMode::PerCall, config::UpstreamSessionMode::PerClientSession}) {
    StartFront({.upstreamSessions = mode});
    const std::string url = "http://127.0.0.1:" + std::to_string(server().Port()) + "/mcp";
    auto out = RunClient(url, Token("alice", {"team-a"}), {"questions"});
    ASSERT_FALSE(out.empty());
    const std::string all = common::json::Marshal(out);
    EXPECT_EQ(out.at("ok"), true) << all;
    EXPECT_EQ(out.at("askTwice"), "answers: answer 1, answer 2") << all;
    EXPECT_FALSE(out.at("cancelled").is_null()) << all;
    // The upstream saw the cancellation of its call.
    ++cancelled;
    for (int i = 0; i < 100 && counter.GetStats().cancelled < cancelled; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(counter.GetStats().cancelled, cancelled) << all;
  }
}

// With bound upstream sessions, what the reference server sends on its own stream, outside any
// call, reaches the SDK client's stream: its request for the client's roots, log messages, and the
// updates of a resource the client subscribed to.
TEST_F(MCPEndpointTest, SDKClientGetsWhatTheReferenceServerSendsOnItsOwnStream) {
  quorvex::testing::ReferenceMCPServer everything;
  StoreServers({service::testing::Upstream("everything", {everything.URL()})});
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_));
    CO_ASSERT_NO_ERROR(co_await items_->RefreshResources(bg_));
  });
  StartFront({.upstreamSessions = config::UpstreamSessionMode::PerClientSession});
  const std::string url = "http://127.0.0.1:" + std::to_string(server().Port()) + "/mcp";
  auto out = RunClient(url, Token("alice", {"team-a"}), {"stream"}, 90);
  ASSERT_FALSE(out.empty());
  const std::string all = common::json::Marshal(out);
  ASSERT_EQ(out.at("ok"), true) << all << sink_->Text();
  EXPECT_THAT(out.at("errors").as_array(), IsEmpty()) << all;
  EXPECT_THAT(std::string(out.at("roots").as_string()), HasSubstr("file:///interop/root")) << all;
  EXPECT_GT(out.at("logs").to_number<int>(), 0) << all;
  ASSERT_FALSE(out.at("updates").as_array().empty()) << all;
  EXPECT_EQ(out.at("updates").at(0), out.at("subscribed")) << all;
}

}  // namespace
}  // namespace quorvex::proxy::handler::testing
