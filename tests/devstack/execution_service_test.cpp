// The execution service stand-in against a real Redis: the control API starts and stops demo
// MCP servers, and every change reaches the lifecycle streams in the bus envelope.
#include "tools/devstack/execution_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/array.hpp>
#include <chrono>
#include <memory>
#include <random>

#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "devstack/demo_mcp_test_client.hpp"
#include "proxy/model/server.hpp"
#include "support/io_thread.hpp"
#include "support/redis_db.hpp"
#include "tools/devstack/execution_envelope.hpp"

namespace quorvex::devstack {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::McpTestClient;
namespace json = boost::json;
namespace http = common::http;

// MatchesRegex has to match the whole string, so no anchors are needed. The third group must begin
// with the version digit 4 and the fourth with 8, 9, a or b; upper-case hex digits do not match.
constexpr const char* kUUIDv4 =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Decodes standard padded base64 with OpenSSL, independently of the encoder under test.
std::optional<std::string> DecodeBase64(const std::string& text) {
  // Padded base64 comes in groups of four characters, so a text of length 5, say, is refused here.
  // This also makes the size computed on the next line exact.
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock writes three bytes for every four characters, padding included, so the buffer
  // must have room for the untrimmed result.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The returned count includes a zero byte for each "=". For "Zg==" n is 3 and pad is 2, which
  // leaves the single byte "f"; for "Zm8=" n is 3 and pad is 1, which leaves "fo". An empty text
  // has n and pad both 0.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Checks the encoder twice: against fixed pairs, then by a round trip of pseudo-random bytes
// through OpenSSL's decoder. The round trip alone would say less about which alphabet was meant,
// and the fixed pairs alone stop at six bytes of text.
TEST(ExecutionEnvelope, Base64IsTheStandardPaddedAlphabet) {
  // RFC 4648 section 10, and bytes that use "+" and "/".
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& [raw, encoded] : cases) EXPECT_EQ(Base64Encode(raw), encoded) << encoded;

  // The fixed seed gives the same bytes on each run, so a failure can be repeated. Lengths 0 to 69
  // cover all three remainders modulo 3, and with them no padding, two "=" and one "=", as well as
  // the empty input.
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 70; ++len) {
    std::string bytes(len, '\0');
    // Each draw has 32 bits and the cast keeps the low eight, so zero bytes and bytes above 0x7f
    // can occur too.
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto encoded = Base64Encode(bytes);
    EXPECT_THAT(encoded, MatchesRegex("[A-Za-z0-9+/]*={0,2}"));
    // DecodeBase64 returns an optional, so a text it cannot decode compares unequal to the bytes
    // and fails here with its length.
    EXPECT_EQ(DecodeBase64(encoded), bytes) << len;
  }
}

// One control body feeds two results: Record, which holds what is announced about the server, and
// Demo, which configures the instance itself. The test checks a full body, then a sparse one with
// an explicit override, then bodies that must be refused.
TEST(ExecutionSpec, ReadsTheControlBody) {
  auto spec = ParseInstanceSpec(testing::ParseJSON(R"({
      "name": "alpha", "id": "srv-1", "groups": ["dev"], "requires_secrets": true,
      "secrets_required_for": "discovery", "adapters": ["demo"], "mode": "sse",
      "prefix": "a_", "platforms": ["x"], "elicitation_timeout": "5s",
      "secret_template": {"secrets": [
        {"name": "q", "injection": {"method": "query_param", "query_param": "token"}},
        {"name": "k", "required": true, "injection": {"method": "header", "header_name": "X-Key"}}]}})"));
  ASSERT_TRUE(spec.ok()) << spec.error().Message();
  EXPECT_EQ(spec->Record.Name, "alpha");
  EXPECT_EQ(spec->Record.ID, "srv-1");
  EXPECT_THAT(spec->Record.Groups, ElementsAre("dev"));
  EXPECT_TRUE(spec->Record.RequiresSecrets);
  EXPECT_EQ(spec->Record.SecretsRequiredFor, "discovery");
  // Adapters is optional: an absent list would compare unequal to this vector. The sparse body
  // below checks that a missing "adapters" stays absent and does not become an empty list.
  EXPECT_EQ(spec->Record.Adapters, std::vector<std::string>{"demo"});
  ASSERT_TRUE(spec->Record.SecretTemplate);
  EXPECT_EQ(spec->Record.SecretTemplate->Secrets.size(), 2u);
  EXPECT_EQ(spec->Demo.Name, "alpha");
  EXPECT_EQ(spec->Demo.Mode, AnswerMode::SSE);
  EXPECT_EQ(spec->Demo.Prefix, "a_");
  EXPECT_THAT(spec->Demo.Platforms, ElementsAre("x"));
  EXPECT_EQ(spec->Demo.ElicitationTimeout, common::Nanos(5s));
  // secret_check looks where the template puts the secrets.
  EXPECT_EQ(spec->Demo.RequireHeader, "X-Key");
  // The template lists the query secret first and the header secret second, so each must be found
  // by its injection method and not by its position.
  EXPECT_EQ(spec->Demo.RequireQuery, "token");

  // An explicit "require_header" wins over the template's X-Key. This body also leaves out "id",
  // "mode" and "adapters", which shows the defaults: a generated version 4 UUID, JSON answers and
  // no adapter list.
  auto explicit_header = ParseInstanceSpec(testing::ParseJSON(
      R"({"name":"b","require_header":"X-Mine","secret_template":{"secrets":[
          {"name":"k","injection":{"method":"header","header_name":"X-Key"}}]}})"));
  ASSERT_TRUE(explicit_header.ok());
  EXPECT_EQ(explicit_header->Demo.RequireHeader, "X-Mine");
  EXPECT_EQ(explicit_header->Demo.Mode, AnswerMode::JSON);
  EXPECT_THAT(explicit_header->Record.ID, MatchesRegex(kUUIDv4));
  EXPECT_FALSE(explicit_header->Record.Adapters.has_value());

  // The error is a fragment of the expected message, matched as a substring.
  struct Bad {
    const char* body;
    const char* error;
  };
  // A name with a space or a path in it gets the same message as a missing one. Names have to fit
  // into a URL path, because an instance is stopped through /servers/ followed by its name.
  for (auto c : {Bad{"[]", "the body must be a JSON object"}, Bad{"{}", "\"name\" is required"},
                 Bad{R"({"name":"a b"})", "\"name\" is required"},
                 Bad{R"({"name":"../x"})", "\"name\" is required"},
                 Bad{R"({"name":"a","mode":"xml"})", "\"mode\" must be"},
                 Bad{R"({"name":"a","groups":"dev"})", "groups"},
                 Bad{R"({"name":"a","elicitation_timeout":"soon"})", "elicitation_timeout"},
                 Bad{R"({"name":"a","secret_template":{"secrets":5}})", "SecretSpec"}}) {
    auto r = ParseInstanceSpec(testing::ParseJSON(c.body));
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.error)) << c.body;
  }
}

// An execution service on a free loopback port, publishing into a Redis database of its own.
class ExecutionHarness {
 public:
  // Builds the service from the bottom up: running pool, Redis client, publisher, service, routes,
  // server. The Redis client must be obtainable even when nothing listens at its address, since
  // FailedPublishLeavesNothingRunning builds a harness that way and expects the error only on the
  // first start.
  explicit ExecutionHarness(const common::redis::RedisConfig& rc) {
    pool_.Start();
    auto client = common::redis::Client::New(rc);
    EXPECT_TRUE(client.ok());
    redis_ = *client;
    publisher_ = std::make_unique<LifecyclePublisher>(*redis_, 1000);
    ExecutionOptions options;
    options.PublishTimeout = 2s;
    service_ = std::make_unique<ExecutionService>(pool_, *publisher_, common::logger::Logger::Nop(),
                                                  options);
    // The routes are in place before the server listens, so even the first request finds them.
    service_->RegisterRoutes(router_);
    server_ =
        std::make_unique<http::Server>(pool_, router_, http::ServerOptions{.Addr = "127.0.0.1:0"});
    // Waits until listening has succeeded. Port 0 lets the system choose, so the real port for
    // url_ is known only after this.
    auto err = quorvex::testing::RunOn(pool_.Context(0), server_->Listen());
    EXPECT_FALSE(err) << err.Message();
    // Serve runs in the background while the constructor goes on. The server is passed as an
    // argument and not captured, because a coroutine keeps its parameters in its own frame, while
    // the captures would vanish with the temporary lambda. The pointer stays valid because the
    // destructor stops the server before server_ is destroyed.
    common::runtime::Spawn(pool_.Context(0).get_executor(),
                           [](http::Server* s) -> boost::asio::awaitable<void> {
                             (void)co_await s->Serve();
                           }(server_.get()));
    url_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }

  // Tears down in dependency order: requests end first, then the instances, then Redis, and the
  // pool last.
  ~ExecutionHarness() {
    client_.reset();
    // The server stops before the instances do, so that no late POST can start one after StopAll
    // has run.
    auto ctx = common::Context::Background().WithTimeout(5s);
    (void)quorvex::testing::RunOn(pool_.Context(0), server_->Stop(ctx));
    // Stopping an instance publishes a stop record, so this needs the Redis client still open and
    // the pool still running.
    quorvex::testing::RunOn(pool_.Context(0), service_->StopAll());
    // The client has connections on the pool's contexts and on the test loop; the work its
    // closing posts there runs before any of them stops.
    redis_->Close();
    quorvex::testing::Drain(pool_);
    (void)loop_.Run([]() -> boost::asio::awaitable<int> { co_return 0; }());
    // Everything above that goes through RunOn or Drain needs the pool's contexts running, so this
    // has to be the last step.
    pool_.Stop();
  }

  // Sends one request from the test's own loop, not from the pool that serves it. Refusals such as
  // 404 or 409 come back as ordinary responses; only a request that got no answer adds a test
  // failure and returns an empty response.
  http::ClientResponse Send(std::string method, std::string path, std::string body = "") {
    auto r = loop_.Run(client_->Do(common::Context::Background(),
                                   http::ClientRequest{method, url_ + path, {}, body}));
    if (!r.ok()) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().Message();
      return {};
    }
    return std::move(*r);
  }

  // Every entry of `stream`, oldest first.
  std::vector<common::redis::XMessage> Entries(const std::string& stream) {
    // "-" and "+" stand for the smallest and largest possible entry ID. Redis answers a missing
    // stream with an empty list, so a stream nobody has written to yields no entries and no
    // failure.
    auto reply = loop_.Run(redis_->Do(common::Context::Background(), {"XRANGE", stream, "-", "+"}));
    EXPECT_TRUE(reply.ok());
    if (!reply.ok()) return {};
    auto entries = common::redis::ParseXMessages(*reply);
    EXPECT_TRUE(entries.ok());
    return entries.ok() ? *entries : std::vector<common::redis::XMessage>{};
  }

  // This is the same client the publisher writes through, not a second connection setup.
  common::redis::Client& Redis() { return *redis_; }
  ExecutionService& Service() { return *service_; }
  common::runtime::IoPool& Pool() { return pool_; }
  testing::TestIoThread& Loop() { return loop_; }

 private:
  // Members are destroyed in reverse order, so the declaration order matters: the server goes
  // before its router, the service before its publisher, the publisher before the Redis client,
  // and the pool they all run on goes last.
  common::runtime::IoPool pool_{2};
  std::shared_ptr<common::redis::Client> redis_;
  std::unique_ptr<LifecyclePublisher> publisher_;
  std::unique_ptr<ExecutionService> service_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string url_;
  testing::TestIoThread loop_;
  // Held by pointer so that the destructor can drop it before it stops the server. It is declared
  // after loop_, on which its requests run, and so never outlives it.
  std::unique_ptr<http::Client> client_ = std::make_unique<http::Client>();
};

// Gives each test a Redis database and a new harness. The tests count stream entries exactly, so
// they depend on the lifecycle streams being empty when they begin.
class ExecutionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto target = testing::AcquireRedisDatabase();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test gets to use the
    // null harness_.
    if (target.address.empty()) FAIL() << testing::kNoTestRedis;
    rc_.Address = target.address;
    rc_.Database = target.database;
    harness_ = std::make_unique<ExecutionHarness>(rc_);
  }

  // The envelope of a stream entry, checked member by member; returns the decoded payload.
  static json::value OpenEnvelope(const common::redis::XMessage& entry, std::string_view topic) {
    // The checks use EXPECT with early returns because ASSERT macros work only in functions
    // returning void. Null is returned when the envelope cannot be opened, so a caller should
    // check for an object before reading members.
    EXPECT_EQ(entry.Values.size(), 1u);
    const std::string* data = entry.Field("data");
    EXPECT_NE(data, nullptr);
    if (!data) return nullptr;
    auto env = common::json::Parse(*data);
    EXPECT_TRUE(env.ok()) << *data;
    if (!env.ok() || !env->is_object()) return nullptr;
    // Boost.JSON keeps the members in the order they were parsed, so this checks the order of the
    // envelope's members and that there are no others.
    std::vector<std::string> keys;
    for (const auto& kv : env->get_object()) keys.emplace_back(kv.key());
    EXPECT_THAT(keys, ElementsAre("id", "topic", "timestamp", "payload"));
    EXPECT_THAT(std::string(env->at("id").as_string()), MatchesRegex(kUUIDv4));
    EXPECT_EQ(std::string(env->at("topic").as_string()), topic);
    auto ts = common::ParseRFC3339(env->at("timestamp").as_string());
    EXPECT_TRUE(ts.has_value()) << env->at("timestamp");
    // The timestamp may lie up to a minute on either side of the current time, which catches a
    // wrong time zone or epoch without depending on how fast the test runs.
    if (ts) {
      auto age = std::chrono::system_clock::now() - *ts;
      EXPECT_LT(age, 1min);
      EXPECT_GT(age, -1min);
    }
    // The payload member is itself JSON text in base64, so it is decoded and then parsed a second
    // time.
    auto payload = DecodeBase64(std::string(env->at("payload").as_string()));
    EXPECT_TRUE(payload.has_value()) << env->at("payload");
    if (!payload) return nullptr;
    auto v = common::json::Parse(*payload);
    EXPECT_TRUE(v.ok()) << *payload;
    return v.ok() ? *v : json::value(nullptr);
  }

  common::redis::RedisConfig rc_;
  std::unique_ptr<ExecutionHarness> harness_;
};

TEST_F(ExecutionServiceTest, StartPublishesTheServerRecordAndTheInstanceAnswersMcp) {
  // The whole template is compared with the published one further down, so a member lost or
  // changed on the way through the service's model fails the test.
  auto secret_template = testing::ParseJSON(R"({"server_id":"srv-alpha","name":"Alpha","secrets":[
      {"name":"api_key","type":"api_key","required":true,"adapter":"demo",
       "injection":{"method":"header","header_name":"X-Api-Key","format":"Token {value}"}}]})");
  json::object body{{"name", "alpha"},
                    {"id", "srv-alpha"},
                    {"groups", json::array{"dev", "ops"}},
                    {"requires_secrets", true},
                    {"secret_template", secret_template},
                    {"adapters", json::array{"demo"}},
                    {"mode", "sse"}};
  auto before = std::chrono::system_clock::now();
  auto r = harness_->Send("POST", "/servers", common::json::Marshal(body));
  ASSERT_EQ(r.StatusCode, 201) << r.Body;
  auto answer = testing::ParseJSON(r.Body);
  std::string endpoint(answer.at("server").at("endpoint_urls").at(0).as_string());
  EXPECT_THAT(endpoint, MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(answer.at("mode"), "sse");

  auto entries = harness_->Entries(std::string(kServerStartedStream));
  ASSERT_EQ(entries.size(), 1u);
  // The answer's event_id is the ID Redis gave the stream entry, which ties the HTTP answer to
  // exactly this record.
  EXPECT_EQ(entries[0].ID, answer.at("event_id").as_string());
  auto payload = OpenEnvelope(entries[0], kServerStartedStream);
  ASSERT_TRUE(payload.is_object()) << payload;

  const auto& server = payload.at("server");
  std::vector<std::string> keys;
  for (const auto& kv : server.as_object()) keys.emplace_back(kv.key());
  EXPECT_THAT(
      keys, ElementsAre("id", "name", "is_available", "last_heartbeat", "groups", "endpoint_urls",
                        "requires_secrets", "is_quorvex_instance", "secret_template", "adapters"));
  EXPECT_EQ(server.at("id"), "srv-alpha");
  EXPECT_EQ(server.at("name"), "alpha");
  EXPECT_EQ(server.at("is_available"), true);
  // The parentheses keep the preprocessor from splitting the macro's arguments at the comma inside
  // the braces.
  EXPECT_EQ(server.at("groups"), (json::array{"dev", "ops"}));
  EXPECT_EQ(server.at("endpoint_urls"), json::array{json::string(endpoint)});
  EXPECT_EQ(server.at("requires_secrets"), true);
  EXPECT_EQ(server.at("is_quorvex_instance"), false);
  EXPECT_EQ(server.at("secret_template"), secret_template);
  EXPECT_EQ(server.at("adapters"), json::array{"demo"});
  auto heartbeat = common::ParseRFC3339(server.at("last_heartbeat").as_string());
  ASSERT_TRUE(heartbeat.has_value());
  // The added second leaves room for a timestamp without fractions: with before at 12:00:05.7 and
  // a heartbeat written as 12:00:05, the sum 12:00:06 still passes.
  EXPECT_GE(*heartbeat + 1s, before);

  // Reads the payload with the proxy's own model, so the two sides must agree on the format.
  // FromJson returns an error, and false means there was none.
  proxy::model::ServerMessage decoded;
  EXPECT_FALSE(proxy::model::FromJson(payload, decoded));
  EXPECT_EQ(decoded.Server.EndpointURLs, std::vector<std::string>{endpoint});

  // The announced instance speaks MCP in its mode and checks the template's header.
  McpTestClient mcp(endpoint);
  auto session = mcp.Initialize();
  // The value follows the template's "Token {value}" format. The tool's answer is compared as a
  // whole object below, so it may hold the header's name and presence but not the value.
  auto check = mcp.Post(McpTestClient::Request(1, "tools/call", {{"name", "secret_check"}}),
                        session, {{"X-Api-Key", "Token abc"}});
  EXPECT_EQ(check.Header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(McpTestClient::Message(check).at("result").at("structuredContent").at("header"),
            (json::object{{"name", "X-Api-Key"}, {"present", true}}));
}

TEST_F(ExecutionServiceTest, StopPublishesTheStopRecordAndEndsTheInstance) {
  // Name and id differ on purpose for the checks below: the DELETE path uses the name, while the
  // stop record must carry both.
  auto started = harness_->Send("POST", "/servers", R"({"name":"beta","id":"srv-beta"})");
  ASSERT_EQ(started.StatusCode, 201) << started.Body;
  std::string endpoint(
      testing::ParseJSON(started.Body).at("server").at("endpoint_urls").at(0).as_string());
  EXPECT_EQ(harness_->Send("GET", "/servers").Body.find("beta") != std::string::npos, true);

  // A consumer group made before the stop, as the proxy has one.
  auto& loop = harness_->Loop();
  auto ctx = common::Context::Background();
  std::string stream(kServerStoppedStream);
  // Nothing has been stopped yet, so the stream does not exist, and Redis refuses a group on a
  // missing stream unless told to create it. Starting at ID 0 makes the group deliver from the
  // first entry on.
  ASSERT_FALSE(loop.Run(harness_->Redis().XGroupCreate(ctx, stream, "proxy", "0", true)));

  auto stopped = harness_->Send("DELETE", "/servers/beta");
  ASSERT_EQ(stopped.StatusCode, 200) << stopped.Body;

  common::redis::XReadGroupArgs args;
  args.Group = "proxy";
  args.Consumer = "test";
  args.Streams = {stream};
  // More than the one message expected, so a stop published twice would show up in the size check
  // below.
  args.Count = 10;
  auto read = loop.Run(harness_->Redis().XReadGroup(ctx, args));
  ASSERT_TRUE(read.ok()) << read.error().Message();
  ASSERT_EQ(read->size(), 1u);
  ASSERT_EQ(read->at(0).Messages.size(), 1u);
  auto payload = OpenEnvelope(read->at(0).Messages[0], kServerStoppedStream);
  ASSERT_TRUE(payload.is_object()) << payload;
  const auto& server = payload.at("server").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : server) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ElementsAre("id", "name", "stopped_at"));
  EXPECT_EQ(server.at("id"), "srv-beta");
  EXPECT_EQ(server.at("name"), "beta");
  EXPECT_TRUE(common::ParseRFC3339(server.at("stopped_at").as_string()).has_value());
  // The DELETE answer is the same document that went out on the stream.
  EXPECT_EQ(testing::ParseJSON(stopped.Body), payload);

  // Nothing answers at the instance's address any more, and the list forgot it.
  http::Client probe;
  // The new client has no open connection to reuse, so it must connect afresh. The result must be
  // a transport error; any HTTP status, even an error status, would mean something still answers
  // there.
  auto gone = loop.Run(probe.Do(ctx, http::ClientRequest{"GET", endpoint + "/health", {}, ""}));
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(testing::ParseJSON(harness_->Send("GET", "/servers").Body),
            testing::ParseJSON(R"({"servers":[]})"));
  // Reading through a group does not remove entries, so the one stop record is still there, and
  // there is still only one.
  EXPECT_EQ(harness_->Entries(stream).size(), 1u);
}

TEST_F(ExecutionServiceTest, ControlApiRefusesBadRequests) {
  // This instance keeps running through the loop and is what makes the second "gamma" a 409.
  ASSERT_EQ(harness_->Send("POST", "/servers", R"({"name":"gamma"})").StatusCode, 201);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;
  };
  // The first three bodies fail at different stages: text that is not JSON, an object without a
  // name, and an unknown mode. All of them must be refused before anything is started or
  // published.
  for (auto c : {Case{"POST", "/servers", "{not json", 400, "invalid JSON body"},
                 Case{"POST", "/servers", "{}", 400, "\"name\" is required"},
                 Case{"POST", "/servers", R"({"name":"x","mode":"ws"})", 400, "\"mode\""},
                 Case{"POST", "/servers", R"({"name":"gamma"})", 409, "already running"},
                 Case{"DELETE", "/servers/delta", "", 404, "no such server"}}) {
    auto r = harness_->Send(c.method, c.path, c.body);
    EXPECT_EQ(r.StatusCode, c.status) << c.method << " " << c.body;
    // A refusal also has a JSON body, with its reason as a string under "error".
    auto v = common::json::Parse(r.Body);
    ASSERT_TRUE(v.ok()) << r.Body;
    EXPECT_THAT(std::string(v->at("error").as_string()), HasSubstr(c.error));
  }
  // Only the one good start was announced.
  EXPECT_EQ(harness_->Entries(std::string(kServerStartedStream)).size(), 1u);
  auto health = harness_->Send("GET", "/health");
  EXPECT_EQ(health.StatusCode, 200);
}

TEST_F(ExecutionServiceTest, ListAndStopAllCoverEveryInstance) {
  ASSERT_EQ(harness_->Send("POST", "/servers", R"({"name":"one","id":"1"})").StatusCode, 201);
  ASSERT_EQ(
      harness_->Send("POST", "/servers", R"({"name":"two","id":"2","mode":"sse"})").StatusCode,
      201);
  // Declared with auto, list is an array of its own and stays valid after the temporary parsed
  // document is gone.
  auto list = testing::ParseJSON(harness_->Send("GET", "/servers").Body).at("servers").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("server").at("name"), "one");
  EXPECT_EQ(list[0].at("mode"), "json");
  EXPECT_EQ(list[1].at("server").at("name"), "two");
  EXPECT_EQ(list[1].at("mode"), "sse");

  // Calls the service directly, without the HTTP layer. The harness destructor calls StopAll
  // again, so it has to work with no instances left.
  quorvex::testing::RunOn(harness_->Pool().Context(0), harness_->Service().StopAll());
  EXPECT_TRUE(harness_->Service().Servers().empty());
  std::vector<std::string> stopped;
  // Entries come oldest first, so the final check also fixes the order in which the stops were
  // published.
  for (const auto& e : harness_->Entries(std::string(kServerStoppedStream))) {
    stopped.emplace_back(OpenEnvelope(e, kServerStoppedStream).at("server").at("name").as_string());
  }
  EXPECT_THAT(stopped, ElementsAre("one", "two"));
}

TEST(ExecutionServiceNoRedis, FailedPublishLeavesNothingRunning) {
  // A port nothing listens on: bind one, then let it go.
  std::uint16_t port;
  {
    // Port 0 makes the system pick a free port. The acceptor closes at the end of the block, and
    // later connections to that port are refused unless another process takes it in the meantime.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  common::redis::RedisConfig rc;
  rc.Address = "127.0.0.1:" + std::to_string(port);
  rc.DialTimeout = 500ms;
  ExecutionHarness harness(rc);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt gets 502 again, not 409: the failed start gave its name back.
    auto r = harness.Send("POST", "/servers", R"({"name":"lonely"})");
    EXPECT_EQ(r.StatusCode, 502) << r.Body;
    EXPECT_THAT(r.Body, HasSubstr("failed to publish lifecycle event"));
  }
  // The harness is still up here, so this checks the failed starts themselves and not the cleanup
  // in the destructor.
  EXPECT_TRUE(harness.Service().Servers().empty());
}

}  // namespace
}  // namespace quorvex::devstack
