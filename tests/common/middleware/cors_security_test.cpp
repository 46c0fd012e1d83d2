// The CORS and security-headers filters, through the HTTP server on loopback.
#include <gtest/gtest.h>

#include "common/middleware/cors.hpp"
#include "common/middleware/security_headers.hpp"
#include "filter_fixture.hpp"

namespace quorvex::common::middleware {
namespace {

// Puts the CORS and security-header filters in front of a small /mcp route on a real server and
// checks the headers a client gets back. Server builds a new server for each configuration, with
// CORS ahead of SecurityHeaders, so a request that the CORS filter answers itself never reaches
// the second filter. The tests walk through origins, configured lists and paths, and compare whole
// header values, so a changed separator or order in a joined list fails them.
testing::FilterServer Server(CORSConfig cors) {
  return testing::FilterServer([cors](http::Router& r, const logger::Logger&) {
    r.Use(CORS(cors), SecurityHeaders({.StrictCSP = true, .AllowOAuth = true}));
    r.GET("/mcp", testing::AnswerOK);
    r.POST("/mcp", testing::AnswerOK);
  });
}

TEST(CORS, AllowOriginByConfiguration) {
  CORSConfig listed;
  listed.AllowOrigins = {" HTTPS://App.Example.com ", "https://other.example"};
  CORSConfig credentials;
  credentials.AllowCredentials = true;
  CORSConfig listedWithCredentials = listed;
  listedWithCredentials.AllowCredentials = true;

  struct Case {
    const char* name;
    CORSConfig config;
    std::string origin;       // empty: no Origin header
    std::string allowOrigin;  // empty: no Access-Control-Allow-Origin
    bool credentials;
  } cases[] = {
      {"default, any site", CORSConfig{}, "https://evil.example", "*", false},
      {"default, no Origin", CORSConfig{}, "", "", false},
      {"credentials echo the origin", credentials, "https://Site.example", "https://Site.example",
       true},
      {"listed in upper case, sent in lower case", listed, "https://app.example.com",
       "https://app.example.com", false},
      {"listed, sent in mixed case: echoed as sent", listed, "https://APP.example.com",
       "https://APP.example.com", false},
      {"not listed", listed, "https://nope.example", "", false},
      {"listed with credentials", listedWithCredentials, "https://other.example",
       "https://other.example", true},
  };
  for (const auto& c : cases) {
    auto f = Server(c.config);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
    auto r = f.Call("GET", "/mcp", headers);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, "ok") << c.name;
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), c.allowOrigin) << c.name;
    // A missing header also reads as "" through Get, so only Has shows that the header was left
    // out rather than sent empty.
    EXPECT_EQ(r.headers.Has("Access-Control-Allow-Origin"), !c.allowOrigin.empty()) << c.name;
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Credentials"), c.credentials ? "true" : "")
        << c.name;
    // Always present, whatever the origin.
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"),
              "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS")
        << c.name;
    EXPECT_EQ(r.headers.Get("Access-Control-Max-Age"), "86400") << c.name;
  }
}

TEST(CORS, DefaultsAndConfiguredLists) {
  auto f = Server(CORSConfig{});
  auto r = f.Call("GET", "/mcp");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"),
            "Origin, Content-Type, Accept, Authorization, X-Requested-With, mcp-session-id");
  EXPECT_EQ(r.headers.Get("Access-Control-Expose-Headers"),
            "Content-Length, Content-Type, WWW-Authenticate, mcp-Session-Id");

  CORSConfig custom;
  // Configured lists replace the defaults instead of extending them: one allowed header gives just
  // "X-One", and two exposed headers are joined with a comma and a space.
  custom.AllowMethods = {"GET", "POST"};
  custom.AllowHeaders = {"X-One"};
  custom.ExposeHeaders = {"X-Two", "X-Three"};
  custom.MaxAge = 600;
  auto g = Server(custom);
  r = g.Call("GET", "/mcp");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET, POST");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"), "X-One");
  EXPECT_EQ(r.headers.Get("Access-Control-Expose-Headers"), "X-Two, X-Three");
  EXPECT_EQ(r.headers.Get("Access-Control-Max-Age"), "600");

  CORSConfig negative;
  // A negative age is not sent to the client; it falls back to 86400, the same value an unset
  // MaxAge gives.
  negative.MaxAge = -5;
  auto h = Server(negative);
  EXPECT_EQ(h.Call("GET", "/mcp").headers.Get("Access-Control-Max-Age"), "86400");
}

TEST(CORS, EveryOptionsRequestIsAnsweredWithoutBody) {
  auto f = Server(CORSConfig{});
  // Only /mcp is registered, and only for GET and POST, so the 200 for all three paths must come
  // from the filter and not from a route.
  for (const char* path : {"/mcp", "/not/a/route", "/"}) {
    auto r = f.Call("OPTIONS", path, {{"Origin", "https://x.example"}});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "") << path;
    EXPECT_EQ(r.headers.Get("Content-Length"), "0") << path;
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*") << path;
    // The security headers are absent because CORS ends the request before SecurityHeaders runs.
    // These two checks depend on the order of the filters in Server.
    EXPECT_FALSE(r.headers.Has("Content-Security-Policy")) << path;
    EXPECT_FALSE(r.headers.Has("X-Frame-Options")) << path;
  }
}

// The path is looked at before strictness: "/.well-known/" gets the OAuth policy with StrictCSP on
// or off, provided AllowOAuth is set. Without AllowOAuth the same prefix falls back to the general
// policy, which gains the img-src part when StrictCSP is off.
TEST(SecurityHeaders, PolicyByPath) {
  struct Case {
    SecurityConfig config;
    std::string path;
    std::string policy;
  } cases[] = {
      {{true, true},
       "/swagger/index.html",
       "default-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
       "font-src 'self' https://fonts.gstatic.com; script-src 'self' 'unsafe-inline'; "
       "img-src 'self' data:"},
      {{true, true},
       "/.well-known/oauth-authorization-server",
       "default-src 'self'; connect-src 'self' https://*; frame-ancestors 'none'"},
      {{true, true}, "/mcp", "default-src 'self'"},
      {{true, true}, "/swagger", "default-src 'self'"},  // the prefix is "/swagger/"
      {{true, false}, "/.well-known/oauth-protected-resource", "default-src 'self'"},
      {{false, false}, "/mcp", "default-src 'self'; img-src 'self' data:"},
      {{false, true},
       "/.well-known/x",
       "default-src 'self'; connect-src 'self' https://*; frame-ancestors 'none'"},
  };
  for (const auto& c : cases) {
    // Capturing the case by reference works because `c` outlives the server built in the same loop
    // pass.
    testing::FilterServer f(
        [&](http::Router& r, const logger::Logger&) { r.Use(SecurityHeaders(c.config)); });
    auto r = f.Call("GET", c.path);
    EXPECT_EQ(r.status, 404) << c.path;  // no routes: the headers come with the 404 too
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), c.policy) << c.path;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "strict-origin-when-cross-origin");
  }
}

}  // namespace
}  // namespace quorvex::common::middleware
