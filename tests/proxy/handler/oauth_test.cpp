// The OAuth discovery documents and the client registration answer, with an identity provider
// served by an in-process HTTP server.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <future>
#include <thread>

#include "common/json/json.hpp"
#include "proxy/handler/transport.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"

namespace quorvex::proxy::handler {
namespace {

// An identity provider whose answer a test can change between requests. The route reads `status`
// and `body` on the server's threads at each request. `status` is atomic, but `body` is a plain
// string, so change it only while no request is under way; `Front::Call` returns after the answer
// was read, which gives the tests that moment.
struct Provider {
  std::atomic<int> status{200};
  // `userinfo_endpoint` is there to be left out of the proxy's document, and
  // `code_challenge_methods_supported` is missing so that the proxy has to fill the gap.
  std::string body =
      R"({"issuer":"http://idp/realms/q","authorization_endpoint":"http://idp/auth",)"
      R"("token_endpoint":"http://idp/token","jwks_uri":"http://idp/certs",)"
      R"("response_types_supported":["code"],"grant_types_supported":["authorization_code"],)"
      R"("token_endpoint_auth_methods_supported":["client_secret_basic"],)"
      R"("scopes_supported":["openid"],"userinfo_endpoint":"http://idp/userinfo"})";
  // Declared last and so destroyed first: the route reads the members above through `this`, and
  // they have to outlive the server.
  testing::TestHTTPServer server{[this](common::http::Router& r) {
    r.GET("/realms/q/.well-known/openid-configuration",
          [this](common::http::RequestContext& c) -> boost::asio::awaitable<void> {
            c.Data(status, "application/json", body);
            co_return;
          });
  }};
  std::string Issuer() const {
    return "http://127.0.0.1:" + std::to_string(server.Port()) + "/realms/q";
  }
};

// Puts a real `Transport` behind a loopback HTTP server, so the tests see the status and the exact
// bytes a client would get.
struct Front {
  std::unique_ptr<Transport> transport;
  std::unique_ptr<testing::TestHTTPServer> server;

  Front(std::string issuer, std::string resource, std::vector<std::string> scopes,
        common::logger::Logger log = common::logger::Logger::Nop()) {
    config::AuthConfig auth;
    auth.ResourceURL = std::move(resource);
    auth.SupportedScopes = std::move(scopes);
    auth.RedirectURIs = {"http://localhost/cb"};
    auth.IDP.Issuer = std::move(issuer);
    auth.IDP.ClientID = "quorvex-proxy";
    auth.IDP.ClientSecret = "s3cret";
    // No authentication middleware is passed: the routes asked here are called without a token.
    transport = std::make_unique<Transport>(log, config::Server{}, nullptr, auth);
    server = std::make_unique<testing::TestHTTPServer>(
        [this](common::http::Router& r) { transport->SetupRoutes(r); });
  }
  // The transport's IdP client lives on the server's I/O pool: it has to go while that pool
  // still runs, and after the server stopped calling into it.
  ~Front() {
    server->Stop(std::chrono::seconds(1));
    transport.reset();
  }

  // Sends a single request on a connection of its own. If no answer can be read, a default
  // response is returned, and the caller's own checks then report the failure instead of a null
  // being dereferenced.
  testing::RawResponse Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    testing::RawHttpClient c(server->Port());
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    auto r = c.Read();
    return r ? *r : testing::RawResponse{};
  }
};

TEST(OAuthDocuments, ProtectedResourceOnBothPaths) {
  Front f("http://idp", "https://proxy.example/mcp", {});
  for (const char* path :
       {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"}) {
    auto r = f.Call("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(
        r.body,
        R"({"authorization_servers":["https://proxy.example/"],"resource":"https://proxy.example/mcp"})"
        "\n");
  }
  Front plain("http://idp", "https://proxy.example/api", {});
  EXPECT_EQ(
      plain.Call("GET", "/.well-known/oauth-protected-resource").body,
      R"({"authorization_servers":["https://proxy.example/api"],"resource":"https://proxy.example/api"})"
      "\n");
}

TEST(OAuthDocuments, AuthorizationServerCopiesEightKeysAndAddsOurs) {
  Provider idp;
  Front f(idp.Issuer(), "https://proxy.example/mcp", {"openid", "profile"});
  auto r = f.Call("GET", "/.well-known/oauth-authorization-server/mcp");
  ASSERT_EQ(r.status, 200) << r.body;
  // The missing `code_challenge_methods_supported` is written as null, not dropped. The scopes are
  // the configured ones, not the provider's `["openid"]`, and the registration endpoint is built
  // from the resource without its `/mcp`.
  EXPECT_EQ(
      r.body,
      R"({"authorization_endpoint":"http://idp/auth","code_challenge_methods_supported":null,)"
      R"("grant_types_supported":["authorization_code"],"issuer":"http://idp/realms/q",)"
      R"("jwks_uri":"http://idp/certs","registration_endpoint":"https://proxy.example/client-registration",)"
      R"("response_types_supported":["code"],"scopes_supported":["openid","profile"],)"
      R"("token_endpoint":"http://idp/token","token_endpoint_auth_methods_supported":["client_secret_basic"]})"
      "\n");
  Front noScopes(idp.Issuer(), "https://proxy.example/api", {});
  auto doc =
      common::json::Parse(noScopes.Call("GET", "/.well-known/oauth-authorization-server").body);
  ASSERT_TRUE(doc.ok());
  // Without configured scopes the key stays with a null value; the provider's own list is not used
  // as a fallback.
  EXPECT_TRUE(doc->as_object()["scopes_supported"].is_null());
  EXPECT_EQ(doc->as_object()["registration_endpoint"].as_string(),
            "https://proxy.example/api/client-registration");
}

TEST(OAuthDocuments, ProviderFailures) {
  Provider idp;
  // One front serves the next three cases, so each request has to ask the provider again: an
  // answer kept from an earlier request would hide the changed status or body.
  Front f(idp.Issuer(), "https://proxy.example/mcp", {});
  idp.status = 500;
  auto r = f.Call("GET", "/.well-known/oauth-authorization-server");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"IDP unavailable\"}\n");
  idp.status = 200;
  // Valid JSON, but an array: the proxy needs an object to copy keys from, so this counts as an
  // invalid response just as unparsable text does.
  idp.body = "[1,2]";
  r = f.Call("GET", "/.well-known/oauth-authorization-server");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Invalid IDP response\"}\n");
  idp.body = "not json";
  EXPECT_EQ(f.Call("GET", "/.well-known/oauth-authorization-server").status, 500);

  // No provider of this test listens there, so the fetch itself fails. That gives a 500 with its
  // own message, unlike the 502 for a provider that answered with an error.
  Front down("http://127.0.0.1:9/realms/q", "https://proxy.example/mcp", {});
  r = down.Call("GET", "/.well-known/oauth-authorization-server");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"Failed to fetch OAuth configuration\"}\n");
}

// Anonymous clients ask for the metadata as often as they like: a provider that is down must
// not turn each of them into an error line with a stack trace.
TEST(OAuthDocuments, ProviderFailuresAreLoggedSampled) {
  Provider idp;
  idp.status = 503;
  // Both fronts write to one sink. The two kinds of failure have different messages, so they can
  // still be counted apart.
  auto sink = std::make_shared<testing::CapturingSink>();
  Front f(idp.Issuer(), "https://proxy.example/mcp", {}, testing::CaptureLogger(sink));
  Front down("http://127.0.0.1:9/realms/q", "https://proxy.example/mcp", {},
             testing::CaptureLogger(sink));
  const auto start = std::chrono::steady_clock::now();
  // Each round causes one failure of each kind; without sampling there would be 40 lines of either
  // message.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(f.Call("GET", "/.well-known/oauth-authorization-server").status, 502);
    EXPECT_EQ(down.Call("GET", "/.well-known/oauth-authorization-server").status, 500);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  // Counts how often `msg` occurs in all the captured text, moving one character past each hit.
  auto count = [&](std::string_view msg) {
    std::size_t n = 0;
    const std::string text = sink->Text();
    for (auto at = text.find(msg); at != std::string::npos; at = text.find(msg, at + 1)) ++n;
    return n;
  };
  // The first of each second passes.
  EXPECT_GE(count("IDP returned non-200"), 1u);
  // The elapsed time is cut to whole seconds, so one line is allowed on top: a loop of 2.4 s gives
  // 2 and permits 3 lines, those at about 0, 1 and 2 s.
  EXPECT_LE(count("IDP returned non-200"), static_cast<std::size_t>(seconds + 1));
  EXPECT_GE(count("Failed to fetch IDP metadata"), 1u);
  EXPECT_LE(count("Failed to fetch IDP metadata"), static_cast<std::size_t>(seconds + 1));
}

// Polls `pred` for up to `timeout`.
bool Within(std::chrono::milliseconds timeout, const std::function<bool()>& pred) {
  // The predicate is tried before the deadline is looked at, so it runs at least once even with a
  // timeout of zero, and a condition that already holds costs no wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A provider that accepts the request and never answers; it records when its caller went away.
struct HungProvider {
  // A promise can be set only once, so each provider object is good for a single fetch; a second
  // request would throw in the handler.
  std::promise<void> asked;
  std::atomic<bool> callerGone{false};
  testing::TestHTTPServer server{[this](common::http::Router& r) {
    r.GET("/realms/q/.well-known/openid-configuration",
          [this](common::http::RequestContext& c) -> boost::asio::awaitable<void> {
            asked.set_value();
            // The sleep returns an error when the request's context ends early, which is how the
            // caller's leaving is noticed. 60 s is far longer than the tests wait, so a sleep that
            // runs out by itself does not get in the way.
            auto err = co_await common::runtime::SleepFor(c.Context(), std::chrono::seconds(60));
            if (err) callerGone = true;
          });
  }};
  std::string Issuer() const {
    return "http://127.0.0.1:" + std::to_string(server.Port()) + "/realms/q";
  }
};

TEST(OAuthDocuments, ProviderFetchFollowsTheClientAway) {
  HungProvider idp;
  Front f(idp.Issuer(), "https://proxy.example/mcp", {});
  {
    // The client lives in this inner block because its destruction at the closing brace is what
    // ends the connection.
    testing::RawHttpClient c(f.server->Port());
    ASSERT_TRUE(c.Send("GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The client may leave only once the provider was asked. Leaving earlier could mean that no
    // fetch had begun, and there would be nothing to abandon.
    ASSERT_EQ(idp.asked.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  // The client left: the fetch is abandoned and the provider sees its caller go.
  EXPECT_TRUE(Within(std::chrono::seconds(3), [&] { return idp.callerGone.load(); }));
}

TEST(OAuthDocuments, ProviderFetchIsBoundedInTime) {
  HungProvider idp;
  Front f(idp.Issuer(), "https://proxy.example/mcp", {});
  auto start = std::chrono::steady_clock::now();
  testing::RawHttpClient c(f.server->Port());
  ASSERT_TRUE(c.Send("GET /.well-known/oauth-authorization-server HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client stays connected and waits longer than the proxy's own limit, so the answer can only
  // come from that limit running out.
  auto r = c.Read(std::chrono::seconds(20));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\":\"Failed to fetch OAuth configuration\"}\n");
  // The lower bound shows that the proxy really waited for its limit, with 100 ms of slack for
  // timing. The upper bound leaves 3 s for a slow machine.
  EXPECT_GE(took, OAuthDocuments::kIDPMetadataTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(took, OAuthDocuments::kIDPMetadataTimeout + std::chrono::seconds(3));
  // Answering the client is not enough: the request to the provider has to be dropped too, or it
  // would hang on for the full 60 s.
  EXPECT_TRUE(Within(std::chrono::seconds(3), [&] { return idp.callerGone.load(); }));
}

TEST(OAuthDocuments, ClientRegistrationIgnoresTheBody) {
  // No provider is running behind this issuer: the registration answer is made from the
  // configuration alone.
  Front f("http://idp", "https://proxy.example/mcp", {"openid", "profile"});
  const std::string want =
      R"({"application_type":"web","client_id":"quorvex-proxy","client_name":"quorvex-proxy",)"
      R"("client_secret":"s3cret","grant_types":["authorization_code","refresh_token"],)"
      R"("redirect_uris":["http://localhost/cb"],"resource":"https://proxy.example/mcp",)"
      R"("response_types":["code"],"scope":"openid profile","token_endpoint_auth_method":"client_secret_basic"})"
      "\n";
  // Nothing, valid JSON with another client name, and text that is not JSON all have to give the
  // same bytes.
  for (const char* body : {"", "{\"client_name\":\"x\"}", "garbage"}) {
    auto r = f.Call("POST", "/client-registration", body);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, want);
  }
  Front none("http://idp", "https://proxy.example/mcp", {});
  auto doc = common::json::Parse(none.Call("POST", "/client-registration").body);
  // Here missing scopes become an empty string, unlike the null in the metadata document, because
  // `scope` is a list joined by spaces.
  EXPECT_EQ(doc->as_object()["scope"].as_string(), "");
}

}  // namespace
}  // namespace quorvex::proxy::handler
