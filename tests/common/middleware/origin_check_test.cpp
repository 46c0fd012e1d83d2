// The guard of the MCP endpoint against pages of other sites (DNS rebinding), through the HTTP
// server on loopback.
#include "common/middleware/origin_check.hpp"

#include <gtest/gtest.h>

#include "filter_fixture.hpp"

namespace quorvex::common::middleware {
namespace {

// Checks which host names count as loopback and which requests the origin guard refuses. The first
// table calls IsLoopbackHost directly: case, a trailing dot and brackets do not matter, and a
// subdomain of localhost counts, but "notlocalhost" and the unspecified addresses do not. The
// second sends requests through a server, where the Origin must be absent or allowed and, with
// LoopbackOnly, the Host must also be loopback. Passing one of these checks does not make up for
// failing the other.
TEST(OriginCheck, LoopbackHosts) {
  struct Case {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost.", true},
      {"app.localhost", true},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"::1", true},
      {"[::1]", true},
      {"", false},
      {"0.0.0.0", false},
      {"::", false},
      {"10.0.0.1", false},
      {"proxy.example", false},
      {"localhost.evil.example", false},
      {"notlocalhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(OriginCheck, RefusesForeignOriginsAndOnLoopbackForeignHosts) {
  const OriginCheckConfig listed{.AllowedOrigins = {" HTTPS://App.Example "}};
  const OriginCheckConfig listedOnLoopback{.AllowedOrigins = {"https://app.example"},
                                           .LoopbackOnly = true};
  // "*" lifts only the check on the origin; together with LoopbackOnly, a foreign Host is still
  // refused.
  const OriginCheckConfig any{.AllowedOrigins = {"*"}};
  const OriginCheckConfig anyOnLoopback{.AllowedOrigins = {"*"}, .LoopbackOnly = true};
  struct Case {
    const char* name;
    OriginCheckConfig config;
    std::string origin;  // empty: none sent
    std::string host;
    int status;
  } cases[] = {
      {"no Origin: not a browser", listed, "", "proxy.example", 200},
      {"a listed origin", listed, "https://app.example", "proxy.example", 200},
      {"a listed origin in other case", listed, "https://APP.example", "proxy.example", 200},
      {"another site", listed, "https://evil.example", "proxy.example", 403},
      {"a sandboxed page", listed, "null", "proxy.example", 403},
      {"same site on another port", listed, "https://app.example:8443", "proxy.example", 403},
      {"any origin allowed", any, "https://evil.example", "proxy.example", 200},
      {"not on loopback, any host", any, "", "rebound.evil.example", 200},
      {"loopback, loopback name", anyOnLoopback, "", "localhost:8080", 200},
      {"loopback, loopback address", anyOnLoopback, "", "127.0.0.1:8080", 200},
      {"loopback, IPv6 loopback", anyOnLoopback, "", "[::1]:8080", 200},
      {"loopback, a rebound name", anyOnLoopback, "", "rebound.evil.example:8080", 403},
      {"loopback, a rebound name without port", anyOnLoopback, "", "evil.example", 403},
      {"loopback, allowed origin but foreign host", listedOnLoopback, "https://app.example",
       "evil.example", 403},
      {"loopback, foreign origin on a loopback host", listedOnLoopback, "https://evil.example",
       "localhost", 403},
  };
  for (const auto& c : cases) {
    testing::FilterServer f([&](http::Router& r, const logger::Logger& log) {
      // The cases are const, so the capturing logger is set on a copy.
      auto config = c.config;
      config.Logger = log;
      // In front of authentication, as on /mcp: a refused request never reaches it.
      r.POST("/mcp", OriginCheck(config), testing::AnswerOK);
    });
    // The request is written by hand because FilterServer::Call always sends "Host: x", and these
    // cases depend on the Host.
    testing::RawHttpClient client(f.server->Port());
    std::string req = "POST /mcp HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n";
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    ASSERT_TRUE(client.Send(req + "Content-Length: 2\r\n\r\n{}")) << c.name;
    auto r = client.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r->headers.Get("Content-Type"), "application/json; charset=utf-8") << c.name;
      // Ten characters cover the opening of the JSON up to the start of the error text, which
      // leaves the wording of the message free to change.
      EXPECT_EQ(r->body.substr(0, 10), R"({"error":")") << c.name;
      ASSERT_EQ(f.Entries("Cross-origin request refused").size(), 1u) << c.name;
    } else {
      EXPECT_EQ(r->body, "ok") << c.name;
      // Allowed requests must leave no refusal in the log, just as each refused one leaves exactly
      // one.
      EXPECT_TRUE(f.Entries("Cross-origin request refused").empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvex::common::middleware
