// Item discovery against real upstreams: demo MCP servers in both framings, an upstream whose
// answers the test writes, the Vault stand-in for per-user secrets, and the registry cache on the
// test redis-server. Also the pure pieces: the discovery URL, event-stream reading, the
// conversion of list results, and the visibility filter.
#include <gmock/gmock.h>

#include "common/auth/user_context.hpp"
#include "discovery_test_fixture.hpp"
#include "proxy/service/upstream/item_discovery.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace json = boost::json;
using devstack::AnswerMode;

// The order counts: the tests compare whole vectors, so the tools must come out of the cache as
// the demo server lists them.
const std::vector<std::string> kDemoTools = {"echo", "add", "slow", "secret_check", "ask"};

// Takes the names by value and edits its own copy, which leaves kDemoTools untouched for the next
// caller.
std::vector<std::string> Prefixed(const std::string& prefix, std::vector<std::string> names) {
  for (auto& n : names) n = prefix + n;
  return names;
}

// ---- Pure pieces ----

TEST(DiscoveryURL, Table) {
  struct Case {
    std::vector<std::string> urls;
    std::optional<std::string> want;
  } cases[] = {
      {{"http://h:1"}, "http://h:1/mcp"},
      {{"http://h:1/"}, "http://h:1/mcp"},
      {{"http://h:1/mcp"}, "http://h:1/mcp"},
      {{"http://h:1/base//"}, "http://h:1/base//mcp"},
      {{"http://h:1/mcp/"}, "http://h:1/mcp/mcp"},
      {{"http://first", "http://second/mcp"}, "http://first/mcp"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiscoveryURL(Upstream("s", c.urls)), c.want)
        << (c.urls.empty() ? "<none>" : c.urls[0]);
  }
}

TEST(ParseSSEResponse, Table) {
  // The error flag is needed because an empty data line is a valid, empty result, while a body
  // without a data line is an error. The other rows show that leading blanks before "data:",
  // carriage returns and blanks around the value are all removed.
  struct Case {
    std::string body;
    std::string want;  // empty with `error`
    bool error = false;
  } cases[] = {
      {"event: message\ndata: {\"a\":1}\n\n", "{\"a\":1}"},
      {"event: message\r\ndata:   {\"a\":1}  \r\n\r\n", "{\"a\":1}"},
      {"   data:x\n", "x"},
      // Only the first data line counts, even inside one event.
      {"event: message\ndata: first\ndata: second\n\n", "first"},
      {"data:\n", ""},
      {"event: message\nid: 4\n\n", "", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    auto got = parseSSEResponse(c.body);
    if (c.error) {
      // The same message is expected for an empty body and for an event that has fields but no
      // data.
      EXPECT_EQ(got.error().Message(), "no data field found in SSE response") << c.body;
    } else {
      ASSERT_TRUE(got.ok()) << c.body;
      EXPECT_EQ(*got, c.want) << c.body;
    }
  }
}

// For literals known to be valid JSON; the parse result is dereferenced without a look at its
// error. The optional return type matches what the converters take, where an empty optional stands
// for an answer without a result.
std::optional<json::value> ResultOf(std::string_view text) {
  return *common::json::Parse(text);
}

TEST(ConvertResults, ToolsKeepTheirRecordFieldsAndTakeTheServerName) {
  // The upstream claims a namespace and a server name of its own. Both must be overwritten with
  // the name it is registered under, or one server could pass its tools off as another's. The
  // nextCursor beside the list must not disturb the conversion.
  auto tools = convertToolsResult(ResultOf(R"({"tools":[
      {"name":"b","title":"B","description":"second","inputSchema":{"type":"object"},
       "annotations":{"readOnlyHint":true},"outputSchema":{"type":"object"},"_meta":{"x":1},
       "namespace":"theirs","server_name":"theirs"},
      {"name":"a"}],"nextCursor":"c2"})"),
                                  "weather");
  ASSERT_TRUE(tools.ok()) << tools.error().Message();
  std::vector<std::string> written;
  // Comparing the written JSON also catches what should be absent: annotations, outputSchema and
  // _meta are gone, and the bare tool "a" has no empty title, description or schema.
  for (const auto& t : *tools) written.push_back(common::json::Marshal(model::ToJson(t)));
  EXPECT_THAT(written,
              ElementsAre(R"({"name":"b","title":"B","description":"second",)"
                          R"("inputSchema":{"type":"object"},"namespace":"weather",)"
                          R"("server_name":"weather"})",
                          R"({"name":"a","namespace":"weather","server_name":"weather"})"));
}

TEST(ConvertResults, PromptsAndResources) {
  auto prompts = convertPromptsResult(
      ResultOf(R"({"prompts":[{"name":"p","arguments":[{"name":"who","required":true}]}]})"),
      "srv");
  ASSERT_TRUE(prompts.ok()) << prompts.error().Message();
  // Prompts differ from tools in how gaps are written: a title or description the upstream left
  // out appears as an empty string. The arguments pass through unchanged.
  EXPECT_EQ(
      common::json::Marshal(model::ToJson(*prompts)),
      R"([{"name":"p","title":"","description":"",)"
      R"("arguments":[{"name":"who","required":true}],"server_name":"srv","namespace":"srv"}])");

  // MCP names the MIME type "mimeType"; the record's own key "mime_type" is not read upstream.
  auto resources = convertResourcesResult(
      ResultOf(R"({"resources":[{"uri":"demo://r","name":"r","mimeType":"text/markdown"},
                                {"uri":"demo://s","name":"s","mime_type":"text/plain"}]})"),
      "srv");
  ASSERT_TRUE(resources.ok()) << resources.error().Message();
  ASSERT_EQ(resources->size(), 2u);
  EXPECT_EQ((*resources)[0].MimeType, "text/markdown");
  // A member under the wrong key is ignored and not treated as an error, so the resource is kept
  // with an empty MIME type.
  EXPECT_EQ((*resources)[1].MimeType, "");
  EXPECT_EQ((*resources)[1].ServerName, "srv");
  EXPECT_EQ((*resources)[1].Namespace, "srv");
}

// Read by MCP's member names; the record's own keys, `_meta` and anything else are not taken.
TEST(ConvertResults, ResourceTemplatesKeepTheirMCPMembersAndTakeTheServerName) {
  // The second template spells its key the way the record does. It is still listed, but with an
  // empty URI template, since only "uriTemplate" is read from an upstream.
  auto templates = convertResourceTemplatesResult(ResultOf(R"({"resourceTemplates":[
      {"uriTemplate":"demo://text/{id}","name":"text","title":"Text","description":"by id",
       "mimeType":"text/plain","annotations":{"priority":1,"audience":["user"]},"_meta":{"x":1},
       "server_name":"theirs"},
      {"uri_template":"demo://ignored/{id}","name":"bare"}],"nextCursor":"c2"})"),
                                                  "srv");
  ASSERT_TRUE(templates.ok()) << templates.error().Message();
  std::vector<std::string> written;
  for (const auto& t : *templates) written.push_back(common::json::Marshal(model::ToJson(t)));
  // The annotations are written with "audience" before "priority", the reverse of the input, so
  // the text comparison depends on the order the record's writer uses. A template without
  // annotations gets no such member at all.
  EXPECT_THAT(written,
              ElementsAre(R"({"uri_template":"demo://text/{id}","name":"text","title":"Text",)"
                          R"("description":"by id","mime_type":"text/plain",)"
                          R"("annotations":{"audience":["user"],"priority":1},)"
                          R"("namespace":"srv","server_name":"srv"})",
                          R"({"uri_template":"","name":"bare","title":"","description":"",)"
                          R"("mime_type":"","namespace":"srv","server_name":"srv"})"));
}

TEST(ConvertResults, AbsentResultsAndWrongShapes) {
  // The converters return lists of different types, so each row wraps one and passes on just its
  // error; that lets a single loop run them all. The rows draw one line: an absent or null result,
  // a missing member and a null list all mean "nothing to list", while a value of the wrong type
  // is an error that names the kind, the field and the type found.
  struct Case {
    std::string name;
    std::function<common::Error(const std::optional<json::value>&)> convert;
    std::optional<json::value> result;
    std::string errorPrefix;  // empty: an empty list
  } cases[] = {
      {"absent tools", [](auto& r) { return convertToolsResult(r, "s").error(); }, std::nullopt,
       ""},
      {"null resources", [](auto& r) { return convertResourcesResult(r, "s").error(); },
       json::value(nullptr), ""},
      {"no member", [](auto& r) { return convertPromptsResult(r, "s").error(); }, ResultOf("{}"),
       ""},
      {"tools not a list", [](auto& r) { return convertToolsResult(r, "s").error(); },
       ResultOf(R"({"tools":"x"})"),
       "failed to parse tools result: invalid JSON: expected a list of Tool, got string"},
      {"prompt name a number", [](auto& r) { return convertPromptsResult(r, "s").error(); },
       ResultOf(R"({"prompts":[{"name":5}]})"),
       "failed to parse prompts result: invalid JSON for Prompt.name: expected a string, got "
       "number"},
      {"result not an object", [](auto& r) { return convertResourcesResult(r, "s").error(); },
       ResultOf("[1]"),
       "failed to parse resources result: invalid JSON for ResourcesListResponse: expected an "
       "object, got array"},
      {"mimeType a number", [](auto& r) { return convertResourcesResult(r, "s").error(); },
       ResultOf(R"({"resources":[{"uri":"u","mimeType":3}]})"),
       "failed to parse resources result: invalid JSON for Resource.mimeType: expected a string, "
       "got number"},
      {"absent resource templates",
       [](auto& r) { return convertResourceTemplatesResult(r, "s").error(); }, std::nullopt, ""},
      {"null resource templates",
       [](auto& r) { return convertResourceTemplatesResult(r, "s").error(); },
       ResultOf(R"({"resourceTemplates":null})"), ""},
      {"resource templates not a list",
       [](auto& r) { return convertResourceTemplatesResult(r, "s").error(); },
       ResultOf(R"({"resourceTemplates":{}})"),
       "failed to parse resource templates result: invalid JSON: expected a list of "
       "ResourceTemplate, got object"},
      {"uriTemplate a number",
       [](auto& r) { return convertResourceTemplatesResult(r, "s").error(); },
       ResultOf(R"({"resourceTemplates":[{"uriTemplate":1}]})"),
       "failed to parse resource templates result: invalid JSON for "
       "ResourceTemplate.uriTemplate: expected a string, got number"},
      {"resource templates result not an object",
       [](auto& r) { return convertResourceTemplatesResult(r, "s").error(); }, ResultOf("true"),
       "failed to parse resource templates result: invalid JSON for "
       "ResourceTemplatesListResponse: expected an object, got bool"},
  };
  for (const auto& c : cases) {
    auto err = c.convert(c.result);
    // An error object that holds no error converts to false, so a successful conversion passes
    // here without its list being seen.
    if (c.errorPrefix.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), StartsWith(c.errorPrefix)) << c.name;
    }
  }
  // The table above throws the lists away, so one direct call confirms that an absent result
  // really gives an empty list.
  auto empty = convertToolsResult(std::nullopt, "s");
  ASSERT_TRUE(empty.ok());
  EXPECT_THAT(*empty, IsEmpty());
}

// ---- List requests ----

using ItemDiscoveryTest = DiscoveryTest;

// One demo server answers in plain JSON and the other as an event stream. Apart from the server's
// name the cached records must be identical, which shows that the framing leaves no mark on the
// items.
TEST_F(ItemDiscoveryTest, EventStreamAndJsonAnswersGiveTheSameItems) {
  auto& plain = StartDemo("plain", AnswerMode::JSON);
  auto& streamed = StartDemo("streamed", AnswerMode::SSE);
  StoreServers({Upstream("plain", {plain.URL()}), Upstream("streamed", {streamed.URL()})});

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_));
    CO_ASSERT_NO_ERROR(co_await items_->RefreshPrompts(bg_));
    CO_ASSERT_NO_ERROR(co_await items_->RefreshResources(bg_));
  });

  auto tools = CachedTools();
  EXPECT_EQ(ToolNames(tools, "plain"), kDemoTools);
  // The same records either way, apart from the server they came from.
  auto anonymous = [](auto items, const std::string& server) {
    // Records of the other server are skipped, and server name and namespace are blanked because
    // both hold the name that is bound to differ. The items are taken by value, so the caller's
    // list keeps its names.
    std::vector<std::string> out;
    for (auto& i : items) {
      if (i.ServerName != server) continue;
      i.ServerName = i.Namespace = "";
      out.push_back(common::json::Marshal(model::ToJson(i)));
    }
    return out;
  };
  EXPECT_EQ(anonymous(tools, "plain"), anonymous(tools, "streamed"));
  auto prompts = Run([&]() { return cache_->Prompts(bg_); }).value_or(std::vector<model::Prompt>{});
  // The size is checked first because two empty lists would also compare equal. For the tools, the
  // comparison with kDemoTools above does the same job.
  EXPECT_THAT(anonymous(prompts, "plain"), ::testing::SizeIs(2));
  EXPECT_EQ(anonymous(prompts, "plain"), anonymous(prompts, "streamed"));

  auto resources =
      Run([&]() { return cache_->Resources(bg_); }).value_or(std::vector<model::Resource>{});
  std::vector<std::string> seen;
  for (const auto& r : resources) seen.push_back(r.ServerName + " " + r.URI + " " + r.MimeType);
  // The demo servers put their own name into the URI, so these records cannot be compared with the
  // names blanked and are spelled out instead. Their order is that of the stored servers, with
  // each server's own order inside it.
  EXPECT_THAT(seen, ElementsAre("plain demo://plain/readme text/markdown",
                                "plain demo://plain/config.json application/json",
                                "streamed demo://streamed/readme text/markdown",
                                "streamed demo://streamed/config.json application/json"));
  EXPECT_THAT(Problems(), IsEmpty());
}

// Looks at the wire rather than the result: what the upstream received, in which order and with
// which headers.
TEST_F(ItemDiscoveryTest, ListRequestRunsInAFreshSessionWithTheProtocolHeaders) {
  ScriptedUpstream up;
  up.Answer(200, "application/json", RpcResult(R"({"tools":[{"name":"x"}]})"));
  auto server = Upstream("scripted", {up.URL()});
  auto response = Run([&]() {
    return items_->sendMCPListRequest(bg_, up.URL() + "/mcp", "tools/list", server, nullptr,
                                      nullptr);
  });
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(common::json::Marshal(*response->Result), R"({"tools":[{"name":"x"}]})");

  // initialize, the lifecycle's notifications/initialized in the new session, then the list.
  auto requests = up.Requests();
  // A list request costs three round trips because it opens a session of its own. The session id
  // handed out in answer to the first request must come back on the other two.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].body, HasSubstr(R"("method":"initialize")"));
  // Compared as a whole, since a notification must carry no id; a server would take a message with
  // an id for a request and owe it an answer.
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(requests[1].headers.Get("Mcp-Session-Id"), "scripted-session");
  const auto& list = requests[2];
  EXPECT_EQ(list.path, "/mcp");
  EXPECT_EQ(list.headers.Get("Mcp-Session-Id"), "scripted-session");
  EXPECT_EQ(list.headers.Get("Content-Type"), "application/json");
  // Both media types are offered, which leaves the choice of framing to the upstream; the client
  // has to be ready for either.
  EXPECT_EQ(list.headers.Get("Accept"), "application/json,text/event-stream");
  EXPECT_EQ(list.headers.Get("mcp-protocol-version"), "2025-06-18");
  auto body = common::json::Parse(list.body)->as_object();
  EXPECT_EQ(body.at("jsonrpc").as_string(), "2.0");
  EXPECT_EQ(body.at("method").as_string(), "tools/list");
  // Empty parameters are sent as an object and not left out.
  EXPECT_EQ(common::json::Marshal(body.at("params")), "{}");
  // The type is checked but not the value: the id must be an integer, and which one it is does not
  // matter to the test.
  EXPECT_TRUE(body.at("id").is_int64());
}

TEST_F(ItemDiscoveryTest, TheBodyDecidesTheFramingNotTheContentType) {
  // The same payload goes into each row, so whatever differs between the rows can come from the
  // framing or the label alone.
  const std::string rpc = RpcResult(R"({"tools":[{"name":"t1"},{"name":"t2"}]})");
  struct Case {
    std::string name, contentType, body;
  } cases[] = {
      {"event stream labelled JSON", "application/json", "event: message\ndata: " + rpc + "\n\n"},
      {"JSON labelled event stream", "text/event-stream", rpc},
      {"comment line before the data line", "text/event-stream", ": hi\ndata: " + rpc + "\n\n"},
  };
  ScriptedUpstream up;
  auto server = Upstream("scripted", {up.URL()});
  for (const auto& c : cases) {
    // The scripted upstream is shared by the rows, and its answer is replaced before each request.
    up.Answer(200, c.contentType, c.body);
    auto response = Run([&]() {
      return items_->sendMCPListRequest(bg_, up.URL() + "/mcp", "tools/list", server, nullptr,
                                        nullptr);
    });
    ASSERT_TRUE(response.ok()) << c.name << ": " << response.error().Message();
    // The response still holds the raw result; converting it proves that the payload came through
    // the unwrapping whole and not just that something parsed.
    auto tools = convertToolsResult(response->Result, "scripted");
    ASSERT_TRUE(tools.ok()) << c.name;
    EXPECT_EQ(ToolNames(*tools, "scripted"), (std::vector<std::string>{"t1", "t2"})) << c.name;
  }
}

// Each row states both sides of a failure: the error the caller gets and the log line with the
// field that holds the evidence. The large rows answer with 100 * 1024 = 102400 bytes and expect
// the first 1024 followed by a note of the full size, so a huge answer cannot flood the log.
TEST_F(ItemDiscoveryTest, UnusableAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string errorPrefix;
    std::string logMsg, logField, logValue;
  } cases[] = {
      // No event line and no line feed before "data:": not an event stream.
      {"body starting with data:", 200, "data: " + RpcResult("{}"),
       "failed to parse tools/list response: ", "Failed to parse JSON response", "json_data",
       "data: " + RpcResult("{}")},
      {"only the first data line is read", 200,
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\ndata: \"id\":1}\n\n",
       "failed to parse tools/list response: ", "Failed to parse JSON response", "json_data",
       "{\"jsonrpc\":\"2.0\","},
      {"event stream without data", 200, "event: message\nid: 1\n\n",
       "failed to parse SSE tools/list response: no data field found in SSE response",
       "Failed to parse SSE response", "response", "event: message\nid: 1\n\n"},
      {"status 500", 500, "upstream broke",
       "tools/list request failed with status 500: upstream broke", "List request failed", "status",
       "500"},
      {"status 404 with an empty body", 404, "",
       "tools/list request failed with status 404: ", "List request failed", "response", ""},
      // What an upstream answers goes into logs and errors cut to 1 KiB.
      {"a large answer is cut", 500, std::string(100 * 1024, 'x'),
       "tools/list request failed with status 500: " + std::string(1024, 'x') + "...[102400 bytes]",
       "List request failed", "response", std::string(1024, 'x') + "...[102400 bytes]"},
      {"a large unreadable answer is cut", 200, std::string(100 * 1024, '{'),
       "failed to parse tools/list response: ", "Failed to parse JSON response", "json_data",
       std::string(1024, '{') + "...[102400 bytes]"},
  };
  ScriptedUpstream up;
  auto server = Upstream("scripted", {up.URL()});
  for (const auto& c : cases) {
    // The label is text/plain throughout, even for the event streams, which again shows that the
    // body is what gets examined.
    up.Answer(c.status, "text/plain", c.body);
    auto response = Run([&]() {
      return items_->sendMCPListRequest(bg_, up.URL() + "/mcp", "tools/list", server, nullptr,
                                        nullptr);
    });
    ASSERT_FALSE(response.ok()) << c.name;
    // For an answer that cannot be parsed the prefix ends before the parser's own message, whose
    // wording is not fixed here.
    EXPECT_THAT(response.error().Message(), StartsWith(c.errorPrefix)) << c.name;
    auto logged = Logged(c.logMsg);
    // Log lines pile up over the rows and several rows share a message, so the newest entry is the
    // one that belongs to the current row.
    ASSERT_FALSE(logged.empty()) << c.name;
    EXPECT_EQ(Field(logged.back(), "server"), "scripted") << c.name;
    EXPECT_EQ(Field(logged.back(), c.logField), c.logValue) << c.name;
  }
  // Unparsable 200 answers warn; other statuses are a debug line only.
  EXPECT_EQ(Field(Logged("List request failed").back(), "level"), "debug");
  EXPECT_EQ(Field(Logged("Failed to parse SSE response").back(), "level"), "warn");
}

// The two rows fail at different stages: a URL that does not parse is refused before anything is
// sent, while a closed port fails at the initialize request that opens the session.
TEST_F(ItemDiscoveryTest, RequestsThatCannotBeMade) {
  auto server = Upstream("nowhere", {});
  struct Case {
    std::string url, errorPrefix;
  } cases[] = {
      {"::not a url", "failed to create tools/list request: parse \"::not a url\": "},
      {"http://127.0.0.1:1/mcp",
       "failed to initialize MCP session with secrets: failed to send initialize request: "},
  };
  for (const auto& c : cases) {
    auto response = Run([&]() {
      // The URL is passed in directly and the server record has no endpoints, so the request goes
      // by the argument and not by the record.
      return items_->sendMCPListRequest(bg_, c.url, "tools/list", server, nullptr, nullptr);
    });
    ASSERT_FALSE(response.ok()) << c.url;
    EXPECT_THAT(response.error().Message(), StartsWith(c.errorPrefix));
  }
}

// ---- Shared discovery ----

TEST_F(ItemDiscoveryTest, FullRefreshAsksOnlyAvailableUngatedServersAndReplacesTheList) {
  // Each demo server gets its own prefix because several stored records below point at the same
  // one. The prefix of a tool then tells which upstream really answered for a record.
  auto& alpha = StartDemo("alpha", AnswerMode::JSON, "a_");
  auto& beta = StartDemo("beta", AnswerMode::JSON, "b_");
  auto& gamma = StartDemo("gamma", AnswerMode::SSE, "c_");
  ScriptedUpstream failing;
  failing.Answer(500, "text/plain", "nope");

  // Both this record and "gated" point at a demo server that would answer. If either were asked by
  // mistake, b_ tools would appear under its name; with a dead URL the slip would go unnoticed.
  auto asleep = Upstream("asleep", {beta.URL()});
  asleep.IsAvailable = false;
  auto gated = Upstream("gated", {beta.URL()});
  gated.SecretsRequiredFor = "discovery";
  // A server that needs secrets for "tools" can still be listed without them; the value
  // "discovery" is what keeps a server out of the shared refresh. The trailing slash covers the
  // URL rule on the way.
  auto partlyGated = Upstream("tool-gated", {beta.URL() + "/"});
  partlyGated.SecretsRequiredFor = "tools";
  StoreServers({Upstream("alpha", {alpha.URL()}), asleep, gated, Upstream("bare", {}),
                Upstream("failing", {failing.URL()}), Upstream("trailing", {gamma.URL() + "/"}),
                partlyGated, Upstream("explicit", {gamma.URL() + "/mcp"})});
  // An old entry for a server that answers this time. It has to vanish, as the new list replaces
  // what was cached for that server and is not added to it.
  Set("proxy:tools:list", R"([{"name":"old","server_name":"alpha"}])");

  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_)); });

  auto tools = CachedTools();
  std::vector<std::string> servers;
  // Collapses runs of the same server into one name. The tools of one server must lie together: if
  // they were scattered, its name would show up twice and the comparison fail.
  for (const auto& t : tools) {
    if (servers.empty() || servers.back() != t.ServerName) servers.push_back(t.ServerName);
  }
  // The four servers that contribute appear in the order they were stored. Missing are the
  // unavailable one, the gated one, the one without an endpoint and the one that failed.
  EXPECT_THAT(servers, ElementsAre("alpha", "trailing", "tool-gated", "explicit"));
  EXPECT_EQ(ToolNames(tools, "alpha"), Prefixed("a_", kDemoTools));
  EXPECT_EQ(ToolNames(tools, "trailing"), Prefixed("c_", kDemoTools));
  EXPECT_EQ(ToolNames(tools, "tool-gated"), Prefixed("b_", kDemoTools));
  EXPECT_EQ(ToolNames(tools, "explicit"), Prefixed("c_", kDemoTools));

  // Only the server that was asked and failed causes a warning. Skipping a server for its state,
  // or for having no endpoint, is normal and stays quiet.
  EXPECT_THAT(Problems(), ElementsAre("failed to get tools from server"));
  auto warning = Logged("failed to get tools from server").at(0);
  EXPECT_EQ(Field(warning, "server"), "failing");
  EXPECT_EQ(Field(warning, "error"), "tools/list request failed with status 500: nope");
}

// A server that cannot be listed keeps what is cached for it: a failed request is not an empty
// list. Items of servers no longer listed still go with the replacement.
TEST_F(ItemDiscoveryTest, FullRefreshKeepsTheCachedItemsOfServersThatFail) {
  ScriptedUpstream failing;
  failing.Answer(503, "text/plain", "down");
  // Two ways to fail: one server answers with an error status, the other cannot be reached at all.
  // Both must be treated as "unknown" and not as "empty".
  StoreServers({Upstream("failing", {failing.URL()}), Upstream("closed", {"http://127.0.0.1:1"})});
  // "old" belongs to a server that is still stored but failing, "gone" to one that is no longer
  // stored. Keeping the first and dropping the second is the whole point of the test.
  Set("proxy:prompts:list",
      R"([{"name":"old","server_name":"failing"},{"name":"gone","server_name":"retired"}])");

  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await items_->RefreshPrompts(bg_)); });

  auto prompts = Run([&]() { return cache_->Prompts(bg_); });
  ASSERT_TRUE(prompts.has_value());
  ASSERT_EQ(prompts->size(), 1u);
  EXPECT_EQ(prompts->front().Name, "old");
  EXPECT_EQ(prompts->front().ServerName, "failing");
  auto warnings = Logged("failed to get prompts from server");
  // One warning for each server, in stored order, so the first belongs to the status 503 and the
  // second to the refused connection.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(Field(warnings[0], "error"), "prompts/list request failed with status 503: down");
  EXPECT_EQ(Field(warnings[1], "server"), "closed");
  EXPECT_THAT(Field(warnings[1], "error"),
              StartsWith("failed to initialize MCP session with secrets: "));
}

// Refreshing one server may touch that server's items alone. What its own part of the list becomes
// depends on whether it was asked and whether it answered, and the rows go through these outcomes.
TEST_F(ItemDiscoveryTest, RefreshOfOneServerMergesIntoTheSharedList) {
  auto& alpha = StartDemo("alpha", AnswerMode::SSE, "a_");
  auto asleep = Upstream("asleep", {alpha.URL()});
  asleep.IsAvailable = false;
  auto gated = Upstream("gated", {alpha.URL()});
  gated.SecretsRequiredFor = "discovery";
  ScriptedUpstream failing;
  failing.Answer(500, "text/plain", "boom");
  ScriptedUpstream garbled;
  garbled.Answer(200, "application/json", "{not json");
  struct Case {
    model::ServerStartedEvent server;
    std::vector<std::string> want;  // the server's tools afterwards
  } cases[] = {
      {Upstream("alpha", {alpha.URL()}), Prefixed("a_", kDemoTools)},
      // Not asked: the merge is made with nothing, which drops what the list held for them.
      {asleep, {}},
      {gated, {}},
      // Asked, but no list came: what is cached stays.
      {Upstream("failing", {failing.URL()}), {"stale"}},
      {Upstream("garbled", {garbled.URL()}), {"stale"}},
      {Upstream("closed", {"http://127.0.0.1:1"}), {"stale"}},
  };
  for (const auto& c : cases) {
    // Seeded anew for each row with one stale tool of the server under test and one tool of a
    // bystander. For "alpha" the stale tool gives way to five a_ tools, for "asleep" it is removed
    // without a replacement, and for "failing" it stays.
    Set("proxy:tools:list", R"([{"name":"stale","server_name":")" + c.server.Name +
                                R"("},{"name":"kept","server_name":"other"}])");
    Run([&]() -> asio::awaitable<void> {
      // No error is expected even from the servers that fail; the refresh reports their trouble in
      // the log alone.
      CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_, c.server));
    });
    auto tools = CachedTools();
    EXPECT_EQ(ToolNames(tools, c.server.Name), c.want) << c.server.Name;
    // The bystander's tool must survive each row, including those in which nothing could be
    // fetched.
    EXPECT_EQ(ToolNames(tools, "other"), std::vector<std::string>{"kept"}) << c.server.Name;
  }
  // Four lines for six rows: "failing" and "closed" warn once each, "garbled" warns twice because
  // the unreadable body is logged before the failed request, and the other three rows log no
  // problem.
  EXPECT_THAT(Problems(),
              ElementsAre("failed to get tools from server", "Failed to parse JSON response",
                          "failed to get tools from server", "failed to get tools from server"));
}

// An upstream that understands the request and refuses it, with a JSON-RPC error inside a 200
// answer, is not a failed upstream. It simply has no such items, which keeps servers without tools
// from raising a warning at each refresh.
TEST_F(ItemDiscoveryTest, UpstreamErrorAnswerContributesNothingAndLogsNothing) {
  auto& alpha = StartDemo("alpha", AnswerMode::JSON, "a_");
  ScriptedUpstream refusing;
  refusing.Answer(200, "application/json",
                  R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no tools"}})");
  StoreServers({Upstream("refusing", {refusing.URL()}), Upstream("alpha", {alpha.URL()})});

  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await items_->RefreshTools(bg_)); });

  auto tools = CachedTools();
  EXPECT_THAT(ToolNames(tools, "refusing"), IsEmpty());
  EXPECT_EQ(ToolNames(tools, "alpha"), Prefixed("a_", kDemoTools));
  EXPECT_THAT(Problems(), IsEmpty());
}

// The answer is valid JSON-RPC but its URI is a number, so the request succeeds and the conversion
// fails. That gets a message of its own, separate from "failed to get", and the refresh as a whole
// still succeeds.
TEST_F(ItemDiscoveryTest, ResultThatDoesNotConvertIsLoggedAndSkipped) {
  ScriptedUpstream odd;
  odd.Answer(200, "application/json", RpcResult(R"({"resources":[{"uri":7}]})"));
  StoreServers({Upstream("odd", {odd.URL()})});

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await items_->RefreshResources(bg_));
  });

  // The list is written even though it came out empty, so readers find an empty list and not a
  // missing key.
  EXPECT_EQ(Get("proxy:resources:list"), "[]");
  auto warnings = Logged("failed to convert resources from server");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(Field(warnings[0], "server"), "odd");
  EXPECT_THAT(Field(warnings[0], "error"), StartsWith("failed to parse resources result: "));
}

// The methods of the requests an upstream got, its session's opening aside.
std::vector<std::string> CalledMethods(const ScriptedUpstream& up) {
  std::vector<std::string> out;
  for (const auto& r : up.ListRequests()) {
    // Bodies that do not parse as a request are passed over, so this list shows what was
    // recognised and is no count of the traffic.
    auto rpc = common::protocol::ParseRequest(r.body);
    if (rpc.ok() && rpc->Method != "notifications/initialized") out.push_back(rpc->Method);
  }
  return out;
}

// Resource templates are discovered as the other kinds are: the full refresh replaces the list
// and keeps what a failing server had, one server's refresh merges, and a server without
// templates (it answers the method with an error) lists none without a warning.
TEST_F(ItemDiscoveryTest, ResourceTemplatesAreDiscoveredLikeTheOtherKinds) {
  ScriptedUpstream files;
  // The second template leaves out its MIME type, which is why its expected line below ends in a
  // blank with nothing after it.
  files.Answer(200, "text/event-stream",
               "event: message\ndata: " +
                   RpcResult(R"({"resourceTemplates":[{"uriTemplate":"file:///{name}",)"
                             R"("name":"file","mimeType":"text/plain"},)"
                             R"({"uriTemplate":"file:///logs/{day}","name":"log"}]})") +
                   "\n\n");
  ScriptedUpstream without;
  // "Method not found" is how a server without templates replies; it counts as an empty list.
  without.Answer(
      200, "application/json",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})");
  ScriptedUpstream failing;
  failing.Answer(503, "text/plain", "down");
  StoreServers({Upstream("files", {files.URL()}), Upstream("without", {without.URL()}),
                Upstream("failing", {failing.URL()})});
  // Both seeded entries belong to stored servers that deliver nothing this time. Only the reason
  // differs: one request fails, the other is answered with an error.
  Set("proxy:resource_templates:list", R"([{"uri_template":"old://{x}","server_name":"failing"},)"
                                       R"({"uri_template":"old://{y}","server_name":"without"}])");

  // Reads the cache anew at each call, so the same helper serves before and after the second
  // refresh. An empty list results when the cache has no entry.
  auto templates = [&] {
    std::vector<std::string> out;
    auto list = Run([&]() { return cache_->ResourceTemplates(bg_); });
    for (const auto& t : list.value_or(std::vector<model::ResourceTemplate>{})) {
      out.push_back(t.ServerName + " " + t.URITemplate + " " + t.MimeType);
    }
    return out;
  };
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await items_->RefreshResourceTemplates(bg_));
  });
  // The entry of "failing" stays because its request gave no answer; the one of "without" goes
  // because that server did answer and had nothing to list.
  EXPECT_THAT(templates(), ElementsAre("files file:///{name} text/plain",
                                       "files file:///logs/{day} ", "failing old://{x} "));
  // A single request was made for the listing, by the method's full name.
  EXPECT_THAT(CalledMethods(files), ElementsAre("resources/templates/list"));
  EXPECT_THAT(Problems(), ElementsAre("failed to get resource templates from server"));

  // One server's refresh replaces only its own templates.
  files.Answer(
      200, "application/json",
      RpcResult(R"({"resourceTemplates":[{"uriTemplate":"file:///v2/{name}","name":"f"}]})"));
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(
        co_await items_->RefreshResourceTemplates(bg_, Upstream("files", {files.URL()})));
  });
  // The v2 template has replaced both earlier ones of "files", and the entry kept for "failing" is
  // untouched. The place of the merged items in the list is left open.
  EXPECT_THAT(templates(),
              ::testing::UnorderedElementsAre("files file:///v2/{name} ", "failing old://{x} "));
}

// ---- Per-user discovery ----

common::vault::SecretTemplate KeyedTemplate() {
  // Two secrets that take different routes into a request: the key goes into a header, wrapped by
  // its format, so the value "k" would be sent as "Token k", and the region goes into the query
  // string. Together they let one request prove both kinds of injection.
  common::vault::SecretTemplate t;
  common::vault::SecretSpec key;
  key.Name = "api_key";
  key.Required = true;
  key.Injection.Method = "header";
  key.Injection.HeaderName = "X-Api-Key";
  key.Injection.Format = "Token {value}";
  common::vault::SecretSpec region;
  region.Name = "region";
  region.Injection.Method = "query_param";
  region.Injection.QueryParam = "region";
  t.Secrets = {key, region};
  return t;
}

TEST_F(ItemDiscoveryTest, PerUserDiscoveryInjectsTheUsersSecretsFromVault) {
  auto token = Stack().MintToken({.Subject = "alice"});
  // Logging in here first reveals the entity id that Vault assigns to the user. It is part of the
  // path the secrets are stored under, and discovery has to arrive at the same path through its
  // own login.
  auto login = Stack().VaultLogin(token);
  Stack().VaultWrite(login.ClientToken, "users/" + login.EntityID + "/servers/srv-keyed",
                     {{"api_key", "s3cret-value"}, {"region", "eu-1"}});
  ScriptedUpstream up;
  up.Answer(200, "text/event-stream",
            "event: message\ndata: " + RpcResult(R"({"tools":[{"name":"k_lookup"}]})") + "\n\n");
  auto server = Upstream("keyed", {up.URL()});
  // The server demands secrets for discovery itself, so the shared refresh would skip it. The
  // per-user run is the way its tools get listed.
  server.RequiresSecrets = true;
  server.SecretsRequiredFor = "discovery";
  // The user's token travels in the context, and discovery exchanges it for a Vault login. The
  // plain bg_ context carries none.
  auto ctx = common::auth::WithToken(bg_, token);
  auto vault = VaultClient();
  std::optional<common::vault::SecretTemplate> tmpl = KeyedTemplate();

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(
        co_await items_->DiscoverUserSpecificItems(ctx, "tools", "user-1", server, tmpl, vault));
  });

  // The result lands under the user's own key, with the server's name filled in as for shared
  // items.
  EXPECT_EQ(Get("proxy:user_tools:user-1"),
            R"([{"name":"k_lookup","namespace":"keyed","server_name":"keyed"}])");
  // The session's opening, its initialized notice and the list request all carry the secrets.
  auto requests = up.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The opening of the session must carry the secrets too: a server that guards its endpoint would
  // otherwise refuse the initialize request, and the list request would never be reached.
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.Get("X-Api-Key"), "Token s3cret-value");
    EXPECT_EQ(r.raw_query, "region=eu-1");
  }
  // The whole captured log is searched, as a secret that leaks through a debug line is as bad as
  // one in an error.
  EXPECT_THAT(sink_->Text(), ::testing::Not(HasSubstr("s3cret-value")));
}

// A Vault that answers the health query, the login and the read of one record, and notes the
// client address of every request.
struct ScriptedVault {
  // Guards the peers, which the request handlers append to and the test reads. Both members stand
  // before the server on purpose: they exist before it starts to answer and are destroyed after
  // it.
  std::mutex mu;
  std::vector<std::string> peers;
  quorvex::testing::TestHTTPServer server{[this](common::http::Router& r) {
    // Captures the enclosing object by address, and the handlers keep copies of it for as long as
    // the server lives. The object therefore has to stay where it was built.
    auto note = [this](common::http::RequestContext& c) {
      std::lock_guard lock(mu);
      peers.push_back(c.Request().remote_addr);
    };
    r.GET("/v1/sys/health", [note](common::http::RequestContext& c) -> asio::awaitable<void> {
      note(c);
      c.Data(200, "application/json", R"({"initialized":true,"sealed":false})");
      co_return;
    });
    r.PUT("/v1/auth/jwt/login", [note](common::http::RequestContext& c) -> asio::awaitable<void> {
      note(c);
      c.Data(200, "application/json", R"({"auth":{"client_token":"t-1","entity_id":"ent-1"}})");
      co_return;
    });
    // The path joins what the other answers and records supply: the entity id "ent-1" from the
    // login above and the id of the server being discovered. A read for another user or server
    // finds no route here.
    r.GET("/v1/secret/data/users/ent-1/servers/srv-keyed",
          [note](common::http::RequestContext& c) -> asio::awaitable<void> {
            note(c);
            c.Data(200, "application/json",
                   R"({"data":{"data":{"api_key":"k"},"metadata":{"version":1}}})");
            co_return;
          });
  }};
  // The port is chosen when the server starts, so the settings are made on demand. The engine's
  // version 2 and mount "secret" must agree with the "/v1/secret/data/" route above, and the
  // doubly nested data in its answer is the shape of that version.
  common::vault::Config Settings() const {
    common::vault::Config c;
    c.Address = "http://127.0.0.1:" + std::to_string(server.Port());
    c.Namespace = "quorvex";
    c.Timeout = 10s;
    c.SecretEngine = {"kv", 2, "secret"};
    return c;
  }
};

TEST_F(ItemDiscoveryTest, PerUserDiscoveryLogsInOverTheProcessWideClientsConnections) {
  ScriptedVault stand_in;
  auto vault = VaultClient(stand_in.Settings());
  ScriptedUpstream up;
  // One answer serves both kinds: for "prompts" it lacks the expected member, which converts to an
  // empty list and not to an error.
  up.Answer(200, "application/json", RpcResult(R"({"tools":[]})"));
  auto server = Upstream("keyed", {up.URL()});
  auto ctx = common::auth::WithToken(bg_, "user-token");
  std::optional<common::vault::SecretTemplate> tmpl = KeyedTemplate();

  Run([&]() -> asio::awaitable<void> {
    // Goes first so that the shared client already has an open connection when the per-user logins
    // begin; they are then expected to use it.
    CO_ASSERT_TRUE((co_await vault->Health(bg_)).ok());
    for (const char* kind : {"tools", "prompts"}) {
      CO_ASSERT_NO_ERROR(
          co_await items_->DiscoverUserSpecificItems(ctx, kind, "user-4", server, tmpl, vault));
    }
  });
  // Health, then a login and a read per kind: all over the one pooled connection.
  std::lock_guard lock(stand_in.mu);
  // One health query plus a login and a read for each of two kinds makes 1 + 2 * 2 = 5. The count
  // is asserted first because the loop below would pass on an empty list, and front() needs an
  // element.
  ASSERT_EQ(stand_in.peers.size(), 5u);
  for (const auto& peer : stand_in.peers) EXPECT_EQ(peer, stand_in.peers.front());
}

TEST_F(ItemDiscoveryTest, PerUserDiscoveryWithoutTemplateAsksWithoutVault) {
  auto& demo = StartDemo("plain", AnswerMode::SSE, "p_");
  common::vault::Config unreachable;
  // The address points at a closed port, so a login attempt would fail the call. Success is the
  // proof that Vault was left alone; the context has no token either.
  unreachable.Address = "http://127.0.0.1:1";
  auto vault = VaultClient(unreachable);
  auto server = Upstream("plain", {demo.URL()});

  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await items_->DiscoverUserSpecificItems(bg_, "resources", "user-2",
                                                                  server, std::nullopt, vault));
  });

  auto resources = Run([&]() { return cache_->UserResources(bg_, "user-2"); });
  ASSERT_TRUE(resources.has_value());
  std::vector<std::string> seen;
  for (const auto& r : *resources) seen.push_back(r.Name + " " + r.MimeType + " " + r.ServerName);
  // The demo server's prefix appears in the names, and the items are read through the cache's
  // per-user accessor rather than from the raw key.
  EXPECT_THAT(seen, ElementsAre("p_readme text/markdown plain", "p_config application/json plain"));
}

TEST_F(ItemDiscoveryTest, PerUserDiscoveryOfResourceTemplatesFillsTheUsersOwnList) {
  ScriptedUpstream up;
  up.Answer(200, "application/json",
            RpcResult(R"({"resourceTemplates":[{"uriTemplate":"keyed://{id}","name":"k"}]})"));
  auto server = Upstream("keyed", {up.URL()});

  Run([&]() -> asio::awaitable<void> {
    // Without a template no secrets are fetched, so even a null Vault client will do.
    CO_ASSERT_NO_ERROR(co_await items_->DiscoverUserSpecificItems(
        bg_, kKindResourceTemplates, "user-5", server, std::nullopt, nullptr));
  });

  EXPECT_EQ(Get("proxy:user_resource_templates:user-5"),
            R"([{"uri_template":"keyed://{id}","name":"k","title":"","description":"",)"
            R"("mime_type":"","namespace":"keyed","server_name":"keyed"}])");
  // Items found for one user must not reach the shared list, where others would see them. The key
  // is not even created.
  EXPECT_EQ(Get("proxy:resource_templates:list"), "<missing>");
  EXPECT_THAT(CalledMethods(up), ElementsAre("resources/templates/list"));
}

TEST_F(ItemDiscoveryTest, PerUserDiscoveryFailures) {
  auto token = Stack().MintToken({.Subject = "bob"});
  auto login = Stack().VaultLogin(token);
  // A valid secret is stored for srv-keyed, so the rows that use this server get past Vault and
  // fail at the step they are meant to test. "srv-other" has nothing stored and stops earlier.
  Stack().VaultWrite(login.ClientToken, "users/" + login.EntityID + "/servers/srv-keyed",
                     {{"api_key", "k"}});
  ScriptedUpstream up;
  auto server = Upstream("keyed", {up.URL()});
  auto withToken = common::auth::WithToken(bg_, token);
  std::optional<common::vault::SecretTemplate> tmpl = KeyedTemplate();

  // The rows follow the steps of a per-user run: the kind is checked, the user logged in, the
  // secrets read, the upstream asked and its answer converted. Each error prefix tells which step
  // gave up. Unlike the shared refresh, this path returns the error to its caller and does not
  // merely log it.
  struct Case {
    std::string name, kind;
    common::Context ctx;
    model::ServerStartedEvent server;
    int status = 200;
    std::string body;
    std::string errorPrefix;
  } cases[] = {
      {"unknown kind", "widgets", withToken, server, 200, "", "unknown item type: widgets"},
      {"no token in the context", "tools", bg_, server, 200, "",
       "error while authenticating vault client, error:"},
      {"nothing stored for the server", "tools", withToken, Upstream("other", {up.URL()}), 200, "",
       "failed to get user secrets: no secrets found for server srv-other"},
      {"upstream status, returned as it is", "tools", withToken, server, 500, "boom",
       "tools/list request failed with status 500: boom"},
      {"conversion error, returned as it is", "prompts", withToken, server, 200,
       RpcResult(R"({"prompts":{}})"), "failed to parse prompts result: "},
      {"server without endpoint", "tools", withToken, Upstream("keyed", {}), 200, "",
       "no endpoint URL for server keyed"},
  };
  auto vault = VaultClient();
  for (const auto& c : cases) {
    up.Answer(c.status, "application/json", c.body);
    // The template is passed in each row, so a missing token counts as an error here, while
    // without a template it would not matter.
    auto err = Run([&]() {
      return items_->DiscoverUserSpecificItems(c.ctx, c.kind, "user-3", c.server, tmpl, vault);
    });
    EXPECT_THAT(err.Message(), StartsWith(c.errorPrefix)) << c.name;
  }
  // A failed run must not write an empty list in place of a result: the keys stay missing, so
  // readers can tell "not discovered" from "has none".
  EXPECT_EQ(Get("proxy:user_tools:user-3"), "<missing>");
  EXPECT_EQ(Get("proxy:user_prompts:user-3"), "<missing>");
}

// ---- Visibility ----

TEST_F(ItemDiscoveryTest, FilterItemsKeepsWhatTheUserMaySee) {
  auto team = Upstream("team", {"http://t"});
  // The leading blank is what the parsing of "a, b" leaves behind. It makes the group " b" a
  // different one from "b", and the rows below pin that down.
  team.Groups = {"a", " b"};
  auto down = Upstream("down", {"http://d"});
  down.IsAvailable = false;
  StoreServers({Upstream("open", {"http://o"}), team, down, Upstream("off", {"http://f"})});
  Run([&]() -> asio::awaitable<void> {
    // The switch belongs to one user: "off" is hidden from u1 and stays visible to u2.
    CO_ASSERT_NO_ERROR(co_await cache_->SetServerEnabled(bg_, "u1", "srv-off", false));
  });
  // One tool for each reason to be hidden, framed by two of the open server so that the order of
  // what remains can be checked. The server "gone" is not stored at all, so its tool has no record
  // to be judged by and is dropped.
  std::vector<model::Tool> tools = {ToolOf("o1", "open"), ToolOf("t1", "team"),
                                    ToolOf("d1", "down"), ToolOf("f1", "off"),
                                    ToolOf("g1", "gone"), ToolOf("o2", "open")};

  // A server without groups is open to users who have at least one group of their own, but a user
  // with none sees nothing. Availability and the user's own switch apply on top: d1 is missing
  // from each row, and f1 shows up for u2 alone.
  struct Case {
    std::string name, user;
    std::vector<std::string> groups;
    std::vector<std::string> want;
  } cases[] = {
      {"no groups sees nothing, not even open servers", "u1", {}, {}},
      {"groups are compared as written", "u1", {"b"}, {"o1", "o2"}},
      {"a shared group", "u1", {" b"}, {"o1", "t1", "o2"}},
      {"switched on for another user", "u2", {"a"}, {"o1", "t1", "f1", "o2"}},
  };
  // The filter knows nothing of the item's type and learns the owning server through this
  // function, which is why one filter can serve tools, resources and prompts.
  std::function<std::string(const model::Tool&)> serverOf = [](const model::Tool& t) {
    return t.ServerName;
  };
  for (const auto& c : cases) {
    auto kept = Run([&]() { return filterItems(*cache_, tools, c.groups, serverOf, c.user); });
    std::vector<std::string> names;
    for (const auto& t : kept) names.push_back(t.Name);
    // Vectors are compared, so the survivors must also keep their original order.
    EXPECT_EQ(names, c.want) << c.name;
  }

  std::vector<model::Resource> resources = {ResourceOf("demo://x", "team"),
                                            ResourceOf("demo://y", "gone")};
  std::vector<std::string> groups = {"a"};
  std::function<std::string(const model::Resource&)> resourceServer = [](const model::Resource& r) {
    return r.ServerName;
  };
  // The same rules for another kind of item: user u1 in group "a" sees the resource of "team", and
  // the one from the unknown server is dropped.
  auto kept = Run([&]() { return filterItems(*cache_, resources, groups, resourceServer, "u1"); });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].URI, "demo://x");
  std::vector<model::Prompt> none;
  std::function<std::string(const model::Prompt&)> promptServer = [](const model::Prompt& p) {
    return p.ServerName;
  };
  // An empty list comes back empty, even though the user and the group would be allowed to see
  // items.
  EXPECT_THAT(Run([&]() { return filterItems(*cache_, none, groups, promptServer, "u1"); }),
              IsEmpty());
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
