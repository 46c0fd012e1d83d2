// Route matching: static paths, parameters, tails, groups, priorities and the 404 answer.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/http/router.hpp"
#include "support/http_server_test_server.hpp"

namespace quorvex::common::http {
namespace {

using testing::CaptureLogger;
using testing::CapturingSink;
using testing::ServeDirect;

// Answers with the matched pattern and the parameters: "<pattern>|k=v,k=v".
HandlerFunc Echo() {
  return [](RequestContext& c) -> asio::awaitable<void> {
    // FullPath is the registered pattern, not the requested path, so the body shows which of
    // several overlapping routes won. A static route gives its path and a bare bar, such as
    // "/health|".
    std::string out(c.FullPath());
    out += "|";
    for (std::size_t i = 0; i < c.GetParams().size(); ++i) {
      // The comma goes before each parameter but the first, so no separator trails.
      if (i) out += ",";
      out += c.GetParams()[i].key + "=" + c.GetParams()[i].value;
    }
    c.String(200, out);
    co_return;
  };
}

struct Outcome {
  int status;
  std::string body;
  std::string content_type;
  std::string full_path;
};

// Like a real request but with no socket. The content type and pattern are copied into strings as
// well, since the context they come from ends with this call.
Outcome Dispatch(Router& router, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  RequestContext c(std::move(req));
  ServeDirect(router, c);
  return {c.Status(), std::string(c.Body()), std::string(c.ResponseHeaders().Get("Content-Type")),
          std::string(c.FullPath())};
}

// Several routes overlap on purpose: plain segments beside parameters, a plain file beside a tail,
// and the same path under two methods. A change here can alter what the match table below expects.
void ProxyLikeTable(Router& r) {
  r.GET("/", Echo());
  r.GET("/health", Echo());
  r.GET("/swagger/*any", Echo());
  r.GET("/.well-known/oauth-protected-resource", Echo());
  r.GET("/.well-known/oauth-protected-resource/mcp", Echo());
  r.POST("/mcp", Echo());
  r.GET("/mcp", Echo());
  auto user = r.Group("/v1/user");
  user.GET("/profile", Echo());
  user.GET("/servers", Echo());
  user.GET("/secrets/:serverId", Echo());
  user.POST("/secrets/:serverId", Echo());
  user.PUT("/servers/:serverId/enabled", Echo());
  user.GET("/servers/:serverId/adapters", Echo());
  user.POST("/servers/:serverId/adapters", Echo());
  // Together with the next two routes this tests priority and backtracking: /files/new takes the
  // plain segment, but /files/new/raw has no plain continuation and must return to :id with
  // id=new.
  r.GET("/files/new", Echo());
  r.GET("/files/:id", Echo());
  r.GET("/files/:id/raw", Echo());
  // For /a/b/c the plain segment b is tried first and leads just to d, so matching must back out
  // and take :x with x=b.
  r.GET("/a/:x/c", Echo());
  r.GET("/a/b/d", Echo());
  // The tail is registered before the plain file, yet /static/index.html must still reach the
  // plain route: priority follows the kind of segment, not the order of registration. A tail's
  // value keeps its leading slash.
  r.GET("/static/*path", Echo());
  r.GET("/static/index.html", Echo());
}

struct MatchCase {
  const char* method;
  const char* path;
  // Expected body: "<pattern>|params" for a match, empty for a 404.
  const char* want;
};

class RouterMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RouterMatchTest, Routes) {
  Router router;
  ProxyLikeTable(router);
  const auto& tc = GetParam();
  auto out = Dispatch(router, tc.method, tc.path);
  // The expected text is a C string, so it is wrapped in a string_view to test its content. Empty
  // is free to stand for a 404 because a matched route's body holds at least its pattern and the
  // bar.
  if (std::string_view(tc.want).empty()) {
    EXPECT_EQ(out.status, 404);
    EXPECT_EQ(out.body, "404 page not found");
    // The built-in 404 sends the type without a charset, unlike the answers written through
    // String.
    EXPECT_EQ(out.content_type, "text/plain");
    EXPECT_EQ(out.full_path, "");
  } else {
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, tc.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RouterMatchTest,
    ::testing::Values(
        MatchCase{"GET", "/", "/|"}, MatchCase{"GET", "/health", "/health|"},
        MatchCase{"GET", "/health/", ""},  // a trailing slash is another path
        MatchCase{"GET", "/Health", ""},   // case sensitive
        MatchCase{"POST", "/health", ""},  // wrong method: 404, not 405
        MatchCase{"HEAD", "/health", ""},  // no implicit HEAD
        MatchCase{"OPTIONS", "/mcp", ""}, MatchCase{"GET", "/healthz", ""},
        MatchCase{"GET", "/swagger/index.html", "/swagger/*any|any=/index.html"},
        MatchCase{"GET", "/swagger/", "/swagger/*any|any=/"},
        MatchCase{"GET", "/swagger/ui/a.css", "/swagger/*any|any=/ui/a.css"},
        MatchCase{"GET", "/swagger", ""},
        MatchCase{"GET", "/.well-known/oauth-protected-resource",
                  "/.well-known/oauth-protected-resource|"},
        MatchCase{"GET", "/.well-known/oauth-protected-resource/mcp",
                  "/.well-known/oauth-protected-resource/mcp|"},
        MatchCase{"POST", "/mcp", "/mcp|"}, MatchCase{"GET", "/mcp", "/mcp|"},
        MatchCase{"DELETE", "/mcp", ""}, MatchCase{"GET", "/v1/user/profile", "/v1/user/profile|"},
        MatchCase{"GET", "/v1/user/servers", "/v1/user/servers|"},
        MatchCase{"GET", "/v1/user/secrets/srv-1", "/v1/user/secrets/:serverId|serverId=srv-1"},
        MatchCase{"POST", "/v1/user/secrets/a b", "/v1/user/secrets/:serverId|serverId=a b"},
        MatchCase{"GET", "/v1/user/secrets/", ""},  // a parameter is never empty
        MatchCase{"GET", "/v1/user/secrets/a/b", ""},
        MatchCase{"PUT", "/v1/user/servers/s1/enabled",
                  "/v1/user/servers/:serverId/enabled|serverId=s1"},
        MatchCase{"GET", "/v1/user/servers/s1/adapters",
                  "/v1/user/servers/:serverId/adapters|serverId=s1"},
        MatchCase{"GET", "/v1/user/servers/s1", ""},
        MatchCase{"PUT", "/v1/user/servers/s1/adapters", ""},
        MatchCase{"GET", "/files/new", "/files/new|"},  // a plain segment wins over a parameter
        MatchCase{"GET", "/files/42", "/files/:id|id=42"},
        MatchCase{"GET", "/files/new/raw", "/files/:id/raw|id=new"},  // backtracks to the param
        MatchCase{"GET", "/a/b/c", "/a/:x/c|x=b"}, MatchCase{"GET", "/a/b/d", "/a/b/d|"},
        MatchCase{"GET", "/static/index.html", "/static/index.html|"},
        MatchCase{"GET", "/static/other.html", "/static/*path|path=/other.html"},
        MatchCase{"GET", "/static/index.html/x", "/static/*path|path=/index.html/x"}));

TEST(RouterRegistrationTest, RejectsBadPatterns) {
  struct Case {
    const char* name;
    // Each function makes one bad registration on a router that already holds the three routes set
    // up in the loop.
    std::function<void(Router&)> add;
  };
  std::vector<Case> cases = {
      {"duplicate", [](Router& r) { r.GET("/x", Echo()); }},
      {"duplicate through group", [](Router& r) { r.Group("/x").GET("", Echo()); }},
      {"param names differ", [](Router& r) { r.GET("/p/:other", Echo()); }},
      {"tail not last", [](Router& r) { r.GET("/t/*rest/more", Echo()); }},
      {"unnamed param", [](Router& r) { r.GET("/u/:", Echo()); }},
      {"unnamed tail", [](Router& r) { r.GET("/u/*", Echo()); }},
      {"no leading slash", [](Router& r) { r.Handle("GET", "x", {Echo()}); }},
      {"param inside a segment", [](Router& r) { r.GET("/v:x", Echo()); }},
      {"no handler", [](Router& r) { r.Handle("GET", "/none", {}); }},
      {"second tail", [](Router& r) { r.GET("/s/*b", Echo()); }},
  };
  for (const auto& tc : cases) {
    // The router is rebuilt for each case. Its routes provide the conflicts: /x for the
    // duplicates, :id against :other at the same position, and *a against *b. The remaining
    // patterns are wrong on their own.
    Router router;
    router.GET("/x", Echo());
    router.GET("/p/:id", Echo());
    router.GET("/s/*a", Echo());
    // Refusal is an exception at registration, so a wrong route table shows up at startup and not
    // at the first request.
    EXPECT_THROW(tc.add(router), std::invalid_argument) << tc.name;
    // The table is unchanged by the refused registration.
    EXPECT_EQ(Dispatch(router, "GET", "/p/1").body, "/p/:id|id=1") << tc.name;
  }
}

TEST(RouterRegistrationTest, GroupPathsJoin) {
  Router router;
  // The group ends in a slash and the route begins with one; joining them must give a single
  // slash, /api/a.
  auto api = router.Group("/api/");
  api.GET("/a", Echo());
  api.GET("", Echo());
  // Here neither side of the later join supplies the slash: /api/ plus v2 gives /api/v2, and
  // adding "b/" inserts one and keeps the trailing one, giving /api/v2/b/.
  auto nested = api.Group("v2");
  nested.GET("b/", Echo());
  EXPECT_EQ(Dispatch(router, "GET", "/api/a").body, "/api/a|");
  // An empty relative path registers the group's path as written, trailing slash included.
  EXPECT_EQ(Dispatch(router, "GET", "/api/").body, "/api/|");
  // The group's own path was registered as /api/, and a path without the trailing slash is a
  // different one.
  EXPECT_EQ(Dispatch(router, "GET", "/api").status, 404);
  EXPECT_EQ(Dispatch(router, "GET", "/api/v2/b/").body, "/api/v2/b/|");
  EXPECT_EQ(Dispatch(router, "GET", "/api/v2/b").status, 404);
}

TEST(RouterModeTest, DebugModeLogsRegistrations) {
  struct Case {
    Mode mode;
    bool logged;
  };
  // The mode outlives this test, so the old value is put back at the end. The checks in the loop
  // are EXPECT and not ASSERT, so a failed one does not return early and skip the restore.
  Mode before = GetMode();
  for (auto tc : {Case{Mode::Debug, true}, Case{Mode::Release, false}}) {
    // The mode is set before the router is built and the route added, so both happen under the
    // mode being tested.
    SetMode(tc.mode);
    auto sink = std::make_shared<CapturingSink>();
    Router router(CaptureLogger(sink));
    // Registration alone must produce the log line; no request is sent.
    router.GET("/v1/user/secrets/:serverId", Echo(), Echo());
    auto logs = sink->Text();
    EXPECT_EQ(logs.find("Route registered") != std::string::npos, tc.logged) << logs;
    // In release mode there is no line whose fields could be checked.
    if (tc.logged) {
      EXPECT_NE(logs.find("\"path\":\"/v1/user/secrets/:serverId\""), std::string::npos) << logs;
      EXPECT_NE(logs.find("\"method\":\"GET\""), std::string::npos) << logs;
      EXPECT_NE(logs.find("\"level\":\"debug\""), std::string::npos) << logs;
    }
  }
  SetMode(before);
}

}  // namespace
}  // namespace quorvex::common::http
