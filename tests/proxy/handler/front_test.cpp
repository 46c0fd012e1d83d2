// The HTTP front's global chain as the route table sees it: the order of the filters, the metrics
// step and the scrape route, through the HTTP server on loopback.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <sstream>
#include <stdexcept>

#include "common/errors/app_error.hpp"
#include "common/json/json.hpp"
#include "common/middleware/auth.hpp"
#include "proxy/handler/server.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"

namespace quorvex::proxy::handler {
namespace {

namespace asio = boost::asio;
using common::http::RequestContext;

// Tests fill this with designated initializers, which must follow the order of the fields here.
// Cases that leave burst at 0 send several requests in a row and expect no 429.
struct Options {
  bool metrics = true;
  std::string metricsPath = "/metrics";
  bool debug = false;
  int burst = 0;
  bool corsCredentials = false;
};

// One running front with its own log sink and registry, so the exact counts a test expects start
// from zero. The server's route callback refers to members of this object, so a Front has to stay
// where it was built.
struct Front {
  std::shared_ptr<testing::CapturingSink> sink = std::make_shared<testing::CapturingSink>();
  common::logger::Logger log = testing::CaptureLogger(sink);
  common::telemetry::Registry registry;
  Handler h;
  std::unique_ptr<testing::TestHTTPServer> server;

  explicit Front(Options o) {
    h.Logger = log;
    h.ServerConfig.Debug = o.debug;
    h.ServerConfig.RateLimit.BurstSize = o.burst;
    h.ServerConfig.RateLimit.RequestsPerMinute = 1;  // no refill while a test runs
    h.ServerConfig.Cors.AllowCredentials = o.corsCredentials;
    // With metrics off, h.Telemetry keeps its default value and the scrape path answers 404.
    if (o.metrics) {
      common::telemetry::Config telemetry;
      telemetry.ServiceName = "proxy";
      telemetry.MetricsEnabled = true;
      telemetry.MetricsPath = o.metricsPath;
      h.Telemetry =
          *common::telemetry::Init(common::Context::Background(), telemetry, log, registry);
    }
    auto auth = common::middleware::DefaultAuthConfig();
    auth.Logger = log;
    // No provider is configured and the tests send no token, so a request that reaches this filter
    // is expected to end in 401.
    auto authFilter = common::middleware::AuthMiddleware(auth);
    h.transport =
        std::make_unique<Transport>(log, h.ServerConfig, authFilter, config::AuthConfig{});
    // The filter is captured by value because it is a local of this constructor; h is reached
    // through the Front itself.
    server = std::make_unique<testing::TestHTTPServer>([&, authFilter](common::http::Router& r) {
      h.SetupRouter(r);
      // Routes registered after the table run the same global chain.
      r.POST("/mcp", authFilter, [](RequestContext& c) -> asio::awaitable<void> {
        c.String(200, "mcp");
        co_return;
      });
      r.GET("/boom", [](RequestContext&) -> asio::awaitable<void> {
        throw std::runtime_error("handler blew up");
        // The unreachable co_return makes the lambda a coroutine. Without it the throw would
        // happen at the call itself and not when the returned awaitable is awaited.
        co_return;
      });
      // Here the throw comes from a group filter, before the route's own handler, so recovery is
      // checked for both places.
      r.Group("/guarded", [](RequestContext&) -> asio::awaitable<void> {
         throw std::runtime_error("filter blew up");
         co_return;
       }).GET("/x", [](RequestContext& c) -> asio::awaitable<void> {
        c.String(200, "unreachable");
        co_return;
      });
      r.GET("/v1/user/servers/:serverId/adapters", [](RequestContext& c) -> asio::awaitable<void> {
        // The handler only records the error and writes no response; the 404 and its JSON body
        // come from the error handler further out in the chain.
        c.AddError(common::errors::NewNotFoundError("server", "Server not found"));
        co_return;
      });
    });
  }
  // The server is stopped first, with up to a second for running requests, and only then is the
  // transport released.
  ~Front() {
    server->Stop(std::chrono::seconds(1));
    h.transport.reset();
  }

  // Sends a request without a body on a fresh connection. If no answer can be read it returns a
  // default response, so the caller's expectations fail instead of an empty optional being
  // dereferenced.
  testing::RawResponse Call(const std::string& method, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    testing::RawHttpClient c(server->Port());
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    EXPECT_TRUE(c.Send(req + "\r\n"));
    auto r = c.Read();
    return r ? *r : testing::RawResponse{};
  }

  // Counts captured log lines whose msg field equals the text exactly: the closing quote in the
  // pattern keeps "Request error" from matching a longer message that begins the same way.
  std::size_t Logged(const std::string& msg) const {
    std::size_t n = 0;
    std::istringstream lines(sink->Text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"msg\":\"" + msg + "\"") != std::string::npos) ++n;
    }
    return n;
  }
};

bool HasSecurityHeaders(const testing::RawResponse& r) {
  return r.headers.Get("X-Content-Type-Options") == "nosniff" &&
         r.headers.Get("X-Frame-Options") == "DENY" && r.headers.Has("Content-Security-Policy");
}

// The health route still gets security headers but no request id and no completion line, so the
// later count of 1 belongs to the unknown path alone.
TEST(FrontChain, HealthIsQuietAndUnknownPathsRunTheWholeChain) {
  Front f({});
  auto health = f.Call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "OK");
  EXPECT_TRUE(HasSecurityHeaders(health));
  EXPECT_FALSE(health.headers.Has("X-Request-ID"));
  EXPECT_EQ(f.Logged("Request completed"), 0u);

  auto missing = f.Call("GET", "/nope", {{"Origin", "https://a.example"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_TRUE(HasSecurityHeaders(missing));
  EXPECT_EQ(missing.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(missing.headers.Get("X-Request-ID").empty());
  EXPECT_EQ(f.Logged("Request completed"), 1u);

  auto scrape = f.Call("GET", "/metrics");
  EXPECT_EQ(scrape.status, 200);
  // An unrouted path is counted under the fixed label "unmatched", not under its URL. The newline
  // in the pattern pins the value: without it, "} 1" would also match a count of 12.
  EXPECT_NE(scrape.body.find("quorvex_proxy_http_requests_total{method=\"GET\",path=\"unmatched\","
                             "status=\"404\"} 1\n"),
            std::string::npos)
      << scrape.body;
  EXPECT_EQ(scrape.body.find("path=\"/health\""), std::string::npos);
  EXPECT_EQ(scrape.body.find("path=\"/metrics\""), std::string::npos);
  EXPECT_NE(scrape.body.find("quorvex_proxy_sessions_active 0\n"), std::string::npos);
}

// With a burst of 2, four OPTIONS requests use up nothing, two POSTs take both places and fail
// authentication with 401, and the third POST gets 429. Had authentication run first, the third
// would be 401 as well.
TEST(FrontChain, OptionsAnsweredBeforeRateLimitAndAuthentication) {
  Front f({.burst = 2});
  for (int i = 0; i < 4; ++i) {
    auto r = f.Call("OPTIONS", "/mcp", {{"Origin", "https://a.example"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(r.headers.Has("Content-Security-Policy"));
  }
  for (int i = 0; i < 2; ++i) {
    auto r = f.Call("POST", "/mcp");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"authentication required","success":false})"
                      "\n");
  }
  auto limited = f.Call("POST", "/mcp");
  EXPECT_EQ(limited.status, 429) << "the limiter runs before authentication";
  // Position 1 is just after the opening brace, so error must be the first member of the body.
  EXPECT_EQ(limited.body.find("\"error\":\"rate limit exceeded\""), 1u) << limited.body;
  EXPECT_EQ(f.Call("OPTIONS", "/anything").status, 200) << "OPTIONS is never limited";
  // The burst is already spent here, so these 200s show that health checks bypass the limiter.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Call("GET", "/health").status, 200);
  EXPECT_EQ(f.Call("GET", "/metrics").status, 429) << "the scrape route is limited";
}

TEST(FrontChain, FailuresAreRecoveredAndCounted) {
  Front f({});
  for (const char* path : {"/boom", "/guarded/x"}) {
    // The client's own request id is expected back in the error body, which ties the answer to the
    // request.
    auto r = f.Call("GET", path, {{"X-Request-ID", "r-1"}});
    EXPECT_EQ(r.status, 500) << path;
    auto body = common::json::Parse(r.body);
    ASSERT_TRUE(body.ok()) << r.body;
    auto& e = body->as_object()["error"].as_object();
    EXPECT_EQ(e["type"].as_string(), "internal_error");
    EXPECT_TRUE(e["message"].as_string().starts_with("An unexpected error occurred: ")) << r.body;
    EXPECT_EQ(e["request_id"].as_string(), "r-1");
    EXPECT_FALSE(e.contains("stack")) << "release mode";
    EXPECT_TRUE(HasSecurityHeaders(r)) << path;
  }
  // One error line for each of the two paths, since both iterations use the same front.
  EXPECT_EQ(f.Logged("Request error"), 2u);

  // The error handler sits inside the metrics step: the count carries the error's status.
  auto notFound = f.Call("GET", "/v1/user/servers/s1/adapters");
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body.find(R"({"success":false,"error":{"message":"Server not found")"), 0u)
      << notFound.body;

  // The registry is read directly, so no scrape request adds to the numbers. The active gauge must
  // be back at 0 even though two requests ended in exceptions.
  auto text = f.registry.Text();
  EXPECT_NE(text.find("quorvex_proxy_http_requests_active 0\n"), std::string::npos);
  EXPECT_EQ(text.find("path=\"/boom\""), std::string::npos) << "a crashed request is not counted";
  // The label is the route pattern with :serverId, not the requested /v1/user/servers/s1/adapters,
  // so different ids share one series.
  EXPECT_NE(text.find("quorvex_proxy_http_requests_total{method=\"GET\",path=\"/v1/user/servers/"
                      ":serverId/adapters\",status=\"404\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("quorvex_proxy_errors_total{type=\"1\",method=\"GET\",path=\"/v1/user/"
                      "servers/:serverId/adapters\"} 1\n"),
            std::string::npos);
}

TEST(FrontChain, DebugFrontShowsTheStack) {
  Front f({.debug = true});
  auto r = f.Call("GET", "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("\"stack\":"), std::string::npos) << r.body;
}

// Each block destroys its front before the next starts, and each front has its own sink, so the
// log counts do not mix.
TEST(FrontChain, MetricsRouteFollowsTheSettings) {
  {
    Front f({.metrics = false});
    EXPECT_EQ(f.Call("GET", "/metrics").status, 404);
    EXPECT_EQ(f.Logged("Setting up metrics endpoint"), 0u);
  }
  {
    Front f({.metricsPath = "/prom"});
    EXPECT_EQ(f.Call("GET", "/prom").status, 200);
    EXPECT_EQ(f.Call("GET", "/metrics").status, 404);
    // This second scrape reports a count of 1: the first scrape is included, while the one in
    // progress is counted only after its text has been produced.
    auto text = f.Call("GET", "/prom").body;
    EXPECT_NE(text.find("quorvex_proxy_http_requests_total{method=\"GET\",path=\"/prom\","
                        "status=\"200\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(f.Logged("Setting up metrics endpoint"), 1u);
  }
}

// With credentials allowed, the answer names the request's origin instead of "*", because browsers
// reject the wildcard on credentialed requests.
TEST(FrontChain, CorsSettingsReachTheFilter) {
  Front f({.corsCredentials = true});
  auto r = f.Call("GET", "/health", {{"Origin", "https://app.example"}});
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Credentials"), "true");
}

// The configuration refuses a scrape path that a route of the table serves: every GET route
// registered by the front must be known to that check.
TEST(FrontChain, EveryTableRouteIsReservedFromTheMetricsPath) {
  // The user handler's null dependencies are enough here because routes are only registered and
  // listed; no request is served.
  Transport transport(
      common::logger::Logger::Nop(), {}, common::middleware::AuthMiddleware({}),
      config::AuthConfig{},
      std::make_shared<UserHandler>(common::logger::Logger::Nop(), nullptr, nullptr, nullptr));
  common::http::Router router;
  transport.SetupRoutes(router);
  std::size_t checked = 0;
  for (const auto& route : router.Routes()) {
    if (route.method != "GET") continue;
    ++checked;
    // A parameter segment stands for any value.
    std::string concrete;
    // Rebuilds the path segment by segment, each with its leading slash:
    // /v1/user/servers/:serverId/adapters becomes /v1/user/servers/value/adapters.
    std::string_view rest = route.path;
    while (!rest.empty()) {
      // The search starts at 1 to step over the segment's own slash; starting at 0 would find that
      // slash again and the loop would never advance.
      auto slash = rest.find('/', 1);
      auto segment = rest.substr(0, slash);
      // The size test comes first because a lone "/" has no character at index 1.
      concrete += segment.size() > 1 && (segment[1] == ':' || segment[1] == '*')
                      ? std::string("/value")
                      : std::string(segment);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // A true result is an error, meaning the path was refused, which is what a served route needs.
    auto err = config::validateMetricsPath(concrete);
    EXPECT_TRUE(err) << route.path << " is not reserved";
  }
  // Keeps the test from passing emptily if the route list came back short; the check after it
  // shows that validation does not simply refuse every path.
  EXPECT_GE(checked, 12u);
  EXPECT_FALSE(config::validateMetricsPath("/metrics"));
}

}  // namespace
}  // namespace quorvex::proxy::handler
