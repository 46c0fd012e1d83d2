// Secret injection and the upstream session opening.
#include "proxy/service/upstream/mcp_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <mutex>

#include "common/json/json.hpp"
#include "support/http_server_test_server.hpp"

namespace quorvex::proxy::service::upstream {
namespace {

using common::vault::SecretInjection;
using common::vault::SecretSpec;
using common::vault::SecretTemplate;

// Builds a spec for a secret sent as a request header. An empty format, the default, stands for
// the bare value: "abc" goes out as abc, while "Token {value}" turns it into Token abc.
SecretSpec Header(std::string name, bool required, std::string header, std::string format = "") {
  SecretSpec s;
  s.Name = std::move(name);
  s.Required = required;
  s.Injection.Method = "header";
  s.Injection.HeaderName = std::move(header);
  s.Injection.Format = std::move(format);
  return s;
}

SecretSpec Query(std::string name, bool required, std::string param) {
  SecretSpec s;
  s.Name = std::move(name);
  s.Required = required;
  s.Injection.Method = "query_param";
  s.Injection.QueryParam = std::move(param);
  return s;
}

// Uses a method that InjectSecretsIntoRequest does not support. The table expects it to be skipped
// while the secret is optional and to be an error once it is required.
SecretSpec Other(std::string name, bool required) {
  SecretSpec s;
  s.Name = std::move(name);
  s.Required = required;
  s.Injection.Method = "env";
  return s;
}

// Runs InjectSecretsIntoRequest over rows of template, secrets and URL, and checks either the
// error or the request it leaves behind. Every row gets a new request, so no header or query
// carries over from the row before.
TEST(InjectSecrets, Table) {
  struct Case {
    std::string name;
    std::vector<SecretSpec> specs;
    boost::json::object secrets;
    std::string url = "http://h/mcp";
    std::string error;  // empty: success
    std::string header_name, header_value;
    std::string want_url;
  } cases[] = {
      {"header with format",
       {Header("key", true, "X-Api-Key", "Token {value}")},
       {{"key", "abc"}},
       "http://h/mcp",
       "",
       "X-Api-Key",
       "Token abc",
       "http://h/mcp"},
      {"bare header",
       {Header("key", true, "X-Api-Key")},
       {{"key", "abc"}},
       "http://h/mcp",
       "",
       "X-Api-Key",
       "abc",
       "http://h/mcp"},
      {"format used twice",
       {Header("k", false, "Authorization", "{value}:{value}")},
       {{"k", "s"}},
       "http://h/mcp",
       "",
       "Authorization",
       "s:s",
       "http://h/mcp"},
      {"query parameter, query re-encoded sorted",
       {Query("key", true, "api_key")},
       {{"key", "a b&c"}},
       "http://h/mcp?z=1&b=x+y",
       "",
       "",
       "",
       "http://h/mcp?api_key=a+b%26c&b=x+y&z=1"},
      {"query replaces an earlier value",
       {Query("key", true, "api_key")},
       {{"key", "new"}},
       "http://h/mcp?api_key=old&api_key=older",
       "",
       "",
       "",
       "http://h/mcp?api_key=new"},
      {"empty value counts as missing",
       {Header("key", true, "X-Api-Key")},
       {{"key", ""}},
       "http://h/mcp",
       "missing required secrets: key",
       "",
       "",
       ""},
      {"number counts as missing",
       {Header("key", true, "X-Api-Key")},
       {{"key", 5}},
       "http://h/mcp",
       "missing required secrets: key",
       "",
       "",
       ""},
      {"two missing in template order",
       {Header("b", true, "X-B"), Header("a", true, "X-A"), Header("c", false, "X-C")},
       {{"c", "v"}},
       "http://h/mcp",
       "missing required secrets: b,a",
       "",
       "",
       ""},
      {"required without header name",
       {Header("key", true, "")},
       {{"key", "v"}},
       "http://h/mcp",
       "secret 'key' missing header_name in template",
       "",
       "",
       ""},
      {"required without query name",
       {Query("key", true, "")},
       {{"key", "v"}},
       "http://h/mcp",
       "secret 'key' missing query_param in template",
       "",
       "",
       ""},
      {"optional unsupported method ignored",
       {Other("key", false)},
       {{"key", "v"}},
       "http://h/mcp",
       "",
       "",
       "",
       "http://h/mcp"},
      {"required unsupported method",
       {Other("key", true)},
       {{"key", "v"}},
       "http://h/mcp",
       "unsupported injection method for secret key",
       "",
       "",
       ""},
      {"secret not in template ignored",
       {Header("key", false, "X-Api-Key")},
       {{"other", "v"}},
       "http://h/mcp",
       "",
       "",
       "",
       "http://h/mcp"},
  };
  for (const auto& c : cases) {
    SecretTemplate t;
    t.Secrets = c.specs;
    common::http::ClientRequest req;
    req.URL = c.url;
    auto err = InjectSecretsIntoRequest(req, t, c.secrets);
    if (!c.error.empty()) {
      // The whole message is compared, so the order of the names counts: specs b, a, c with a
      // value for c alone must give "b,a", the template's order and not the alphabet's. What
      // became of the request after an error is not checked.
      EXPECT_EQ(err.Message(), c.error) << c.name;
      continue;
    }
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    if (!c.header_name.empty()) EXPECT_EQ(req.Header.Get(c.header_name), c.header_value) << c.name;
    // Compared as text, so order and escaping count: adding api_key with the value "a b&c" to
    // z=1&b=x+y must give api_key=a+b%26c&b=x+y&z=1, sorted by name, with the space as + and the
    // ampersand escaped.
    EXPECT_EQ(req.URL, c.want_url) << c.name;
  }
}

// An upstream /mcp that records the initialize requests it gets.
struct Upstream {
  // Guards seen, which the handler fills while the server runs and the test reads from its own
  // thread.
  std::mutex mu;
  std::vector<common::http::Request> seen;
  int status = 200;
  bool withSession = true;
  std::string sessionID = "upstream-session-1";
  // Declared last because its handler uses the members above: they exist before the server starts
  // and outlive it when the struct is destroyed.
  testing::TestHTTPServer server{[this](common::http::Router& r) {
    r.POST("/mcp", [this](common::http::RequestContext& c) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu);
      seen.push_back(c.Request());
      if (withSession) c.Header("Mcp-Session-Id", sessionID);
      c.Data(status, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})");
      co_return;
    });
  }};
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server.Port()) + "/mcp"; }
};

// Opens a session from plain test code: runs the coroutine on a local io_context and returns the
// session ID, or the error unchanged. Null t and s mean that there are no secrets to inject.
common::Result<std::string> Initialize(const std::string& url, const SecretTemplate* t,
                                       const boost::json::object* s) {
  boost::asio::io_context io;
  auto client = NewUpstreamHTTPClient();
  auto ctx = common::Context::Background();
  // co_spawn needs a default-constructible result; the arguments live in the frame.
  auto wrapped = [](common::http::Client& c, common::Context ctx, std::string url,
                    const SecretTemplate* t, const boost::json::object* s)
      -> boost::asio::awaitable<std::optional<common::Result<std::string>>> {
    auto opened = co_await InitializeMCPSession(c, ctx, url, t, s);
    if (!opened) co_return common::Result<std::string>(opened.error());
    co_return common::Result<std::string>(opened->ID);
  };
  // The client is passed by reference and the template and secrets as pointers, so all three must
  // live until the future is ready; the context and the URL are copied into the coroutine frame.
  auto f = boost::asio::co_spawn(io, wrapped(*client, ctx, url, t, s), boost::asio::use_future);
  // A drained answer leaves its connection idle in the client's pool, whose timers would keep
  // `run` going: the client goes once the result is in, closing the pool.
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  client.reset();
  // With the client gone, this runs the handlers still queued on io and returns once no work is
  // left.
  io.run();
  return *f.get();
}

// Follows a whole opening as the upstream saw it: seen[0] is the initialize request and seen[1]
// the notification that completes it. Both must carry the query secret and the header secret.
TEST(InitializeMCPSession, SendsTheInitializeRequestAndReturnsTheSession) {
  Upstream up;
  SecretTemplate t;
  t.Secrets = {Query("key", true, "api_key"), Header("tok", false, "X-Token", "Bearer {value}")};
  boost::json::object secrets{{"key", "k1"}, {"tok", "t1"}};
  auto session = Initialize(up.URL(), &t, &secrets);
  ASSERT_TRUE(session.ok()) << session.error().Message();
  EXPECT_EQ(*session, "upstream-session-1");
  std::lock_guard lock(up.mu);
  ASSERT_EQ(up.seen.size(), 2u);
  // The session is completed as the lifecycle requires, with the same secrets.
  const auto& ready = up.seen[1];
  EXPECT_EQ(ready.body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(ready.headers.Get("Mcp-Session-Id"), "upstream-session-1");
  EXPECT_EQ(ready.headers.Get("X-Token"), "Bearer t1");
  EXPECT_EQ(ready.raw_query, "api_key=k1");
  const auto& req = up.seen[0];
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.Get("Accept"), "application/json,text/event-stream");
  EXPECT_EQ(req.headers.Get("mcp-protocol-version"), "2025-06-18");
  // The ID is issued in the answer to this request, so there is none to send yet.
  EXPECT_FALSE(req.headers.Has("Mcp-Session-Id"));
  EXPECT_EQ(req.headers.Get("X-Token"), "Bearer t1");
  EXPECT_EQ(req.raw_query, "api_key=k1");
  auto body = common::json::Parse(req.body)->as_object();
  EXPECT_EQ(body["method"].as_string(), "initialize");
  // Just the type of the id is checked, which leaves the client free to choose the number. The
  // params below are compared as text, so their key order matters as well.
  EXPECT_TRUE(body["id"].is_int64());
  EXPECT_EQ(
      common::json::Marshal(body["params"]),
      R"({"capabilities":{"elicitation":{},"roots":{"listChanged":true},"sampling":{}},)"
      R"("clientInfo":{"name":"quorvex-proxy","version":"1.0.0"},"protocolVersion":"2025-06-18"})");
}

// Makes the opening fail at different steps and checks that the message tells the step: building
// the request, injecting secrets, sending, the status, the session ID.
TEST(InitializeMCPSession, Failures) {
  Upstream up;
  up.withSession = false;
  EXPECT_EQ(Initialize(up.URL(), nullptr, nullptr).error().Message(),
            "no session ID returned in initialize response");
  // The answer carries a session ID again from here on, so the error must come from the status.
  up.status = 500;
  up.withSession = true;
  EXPECT_EQ(Initialize(up.URL(), nullptr, nullptr).error().Message(),
            "initialize request failed with status 500");
  // Relies on nothing listening on port 9 of the loopback address. rfind with position 0 can match
  // at the start alone, so it tests the prefix and leaves the rest of the wording open.
  auto refused = Initialize("http://127.0.0.1:9/mcp", nullptr, nullptr);
  EXPECT_EQ(refused.error().Message().rfind("failed to send initialize request: ", 0), 0u);
  auto bad = Initialize("::not a url", nullptr, nullptr);
  EXPECT_EQ(bad.error().Message().rfind("failed to create initialize request: ", 0), 0u);
  SecretTemplate t;
  t.Secrets = {Header("key", true, "X-Key")};
  // Empty but not null: the template is applied and finds its required secret missing.
  boost::json::object none;
  EXPECT_EQ(Initialize(up.URL(), &t, &none).error().Message(),
            "failed to inject secrets into initialize request: missing required secrets: key");
}

// What an upstream names its session is sent back on every request of it: an id that is not
// visible ASCII, or that is large, is refused rather than used (a 64 KiB one stopped the start).
TEST(InitializeMCPSession, RefusesSessionIDsItCannotSendBack) {
  Upstream up;
  struct Case {
    std::string id;
    std::string error;  // the error's start
  } cases[] = {
      // A header field over 64 KiB is refused by the HTTP client itself, never thrown.
      {std::string(64 * 1024, 'a'), "failed to send initialize request: "},
      {std::string(kMaxSessionIDBytes + 1, 'b'), "invalid session ID in initialize response: "},
      {"with space", "invalid session ID in initialize response: "},
      {"tab\there", "invalid session ID in initialize response: "},
  };
  for (const auto& c : cases) {
    up.sessionID = c.id;
    auto r = Initialize(up.URL(), nullptr, nullptr);
    ASSERT_FALSE(r.ok()) << c.id.size();
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u)
        << c.id.size() << ": " << r.error().Message();
  }
  // The limit itself is allowed: an ID of kMaxSessionIDBytes characters passes where one more was
  // refused above.
  up.sessionID = std::string(kMaxSessionIDBytes, 'c');
  EXPECT_TRUE(Initialize(up.URL(), nullptr, nullptr).ok());
}

}  // namespace
}  // namespace quorvex::proxy::service::upstream
