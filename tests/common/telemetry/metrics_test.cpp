// The metric sets and the request-counting step, through the HTTP server on loopback.
#include "common/telemetry/metrics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "common/telemetry/metrics_endpoint.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"

namespace quorvex::common::telemetry {
namespace {

namespace asio = boost::asio;
using http::RequestContext;

// The value of one exposed sample ("name{labels}"), if present.
std::optional<double> Sample(const std::string& text, const std::string& series) {
  // The newline in front and the space behind make the series match as a whole, not as part of a
  // longer name.
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) {
    // A sample on the very first line has no newline before it, so the start of the text is tried
    // separately.
    if (!text.starts_with(series + " ")) return std::nullopt;
    at = 0;
  } else {
    ++at;
  }
  // Skips the series and one space. In "\na 2" the match is at 0 and moves to 1, so the number is
  // read from 1 + 1 + 1 = 3.
  return std::stod(text.substr(at + series.size() + 1));
}

// Writes the series just as the exposition does. Samples are matched as text, so the label order
// of method, path and status has to stay as it is.
std::string Requests(const std::string& method, const std::string& path, int status) {
  return "quorvex_proxy_http_requests_total{method=\"" + method + "\",path=\"" + path +
         "\",status=\"" + std::to_string(status) + "\"}";
}

// Sends one request on its own connection. A failed read gives an empty response, which the
// caller's status check then reports.
testing::RawResponse Call(std::uint16_t port, const std::string& method, const std::string& path) {
  testing::RawHttpClient c(port);
  EXPECT_TRUE(c.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto r = c.Read();
  return r ? *r : testing::RawResponse{};
}

// Catches what the step lets through, as the recovery filter does further out.
asio::awaitable<void> CatchAll(RequestContext& c) {
  try {
    co_await c.Next();
  } catch (const std::exception&) {
    // Ends the chain before answering, so nothing further along adds to the 500.
    c.Abort();
    c.String(500, "recovered");
  }
}

// Holds a registry of its own, so counts start from zero in each test. The metrics are built from
// the sink and registry declared above them, and the server, declared last, is destroyed before
// the metrics its chain uses.
struct Fixture {
  std::shared_ptr<testing::CapturingSink> sink = std::make_shared<testing::CapturingSink>();
  Registry registry;
  std::shared_ptr<ProxyMetrics> metrics = NewProxyMetrics(testing::CaptureLogger(sink), registry);
  std::unique_ptr<testing::TestHTTPServer> server;

  explicit Fixture(std::string metricsPath = "/metrics") {
    server = std::make_unique<testing::TestHTTPServer>([&](http::Router& r) {
      // CatchAll is placed outside the counting step, so an exception from a handler passes
      // through that step first.
      r.Use(CatchAll, metrics->HTTPMiddleware());
      // Registered behind the counting step like the other routes, so whether a scrape is counted
      // is decided in that step, by path.
      SetupMetricsEndpoint(r, metricsPath, testing::CaptureLogger(sink), registry);
      auto ok = [](RequestContext& c) -> asio::awaitable<void> {
        c.String(200, "ok");
        co_return;
      };
      r.GET("/health", ok);
      r.GET("/v1/user/secrets/:serverId", ok);
      r.POST("/v1/user/secrets/:serverId", [](RequestContext& c) -> asio::awaitable<void> {
        c.String(201, "made");
        co_return;
      });
      // Records two errors on a single request, to tell the error counter from the request
      // counter.
      r.GET("/recorded", [](RequestContext& c) -> asio::awaitable<void> {
        c.AddError(NewError("first"));
        c.AddError(NewError("second"));
        c.String(500, "failed");
        co_return;
      });
      r.GET("/throws", [](RequestContext&) -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      });
    });
  }
  // Reads the registry directly, without an HTTP request, so looking at the numbers does not
  // change them.
  std::string Scrape() { return registry.Text(); }
};

TEST(HTTPMetrics, CountsByRoutePatternMethodAndStatus) {
  Fixture f;
  EXPECT_EQ(Call(f.server->Port(), "GET", "/v1/user/secrets/a").status, 200);
  EXPECT_EQ(Call(f.server->Port(), "GET", "/v1/user/secrets/b").status, 200);
  EXPECT_EQ(Call(f.server->Port(), "POST", "/v1/user/secrets/b").status, 201);
  auto text = f.Scrape();
  // The requests for "a" and "b" fall into one series because the label is the route pattern.
  EXPECT_EQ(Sample(text, Requests("GET", "/v1/user/secrets/:serverId", 200)), 2);
  EXPECT_EQ(Sample(text, Requests("POST", "/v1/user/secrets/:serverId", 201)), 1);
  // The duration family is labelled by method and path without the status, so its count covers the
  // route's GET requests whatever they returned.
  EXPECT_EQ(Sample(text,
                   "quorvex_proxy_http_request_duration_seconds_count{method=\"GET\","
                   "path=\"/v1/user/secrets/:serverId\"}"),
            2);
  EXPECT_EQ(text.find("/v1/user/secrets/a"), std::string::npos) << "concrete path as a label";
  // The gauge goes up and down with requests in flight, so it is back at zero once they have been
  // answered.
  EXPECT_EQ(Sample(text, "quorvex_proxy_http_requests_active"), 0);
}

TEST(HTTPMetrics, HealthAndMetricsAreNotCountedOtherScrapePathsAre) {
  {
    Fixture f;
    EXPECT_EQ(Call(f.server->Port(), "GET", "/health").status, 200);
    auto scrape = Call(f.server->Port(), "GET", "/metrics");
    EXPECT_EQ(scrape.status, 200);
    EXPECT_EQ(scrape.headers.Get("Content-Type"), TextContentType);
    // The scrape does not count itself: at the moment its text was produced it was the only
    // request in progress.
    EXPECT_EQ(Sample(scrape.body, "quorvex_proxy_http_requests_active"), 0) << scrape.body;
    auto text = f.Scrape();
    // The brace restricts the search to samples, so lines that merely describe the family would
    // not match.
    EXPECT_EQ(text.find("quorvex_proxy_http_requests_total{"), std::string::npos) << text;
    EXPECT_EQ(text.find("quorvex_proxy_http_request_duration_seconds_bucket"), std::string::npos);
  }
  {
    // With another scrape path configured, that path is an ordinary route and its requests are
    // counted.
    Fixture f("/prom");
    EXPECT_EQ(Call(f.server->Port(), "GET", "/prom").status, 200);
    EXPECT_EQ(Sample(f.Scrape(), Requests("GET", "/prom", 200)), 1);
    EXPECT_EQ(Call(f.server->Port(), "GET", "/metrics").status, 404);
    // An unmatched "/metrics" is still left out: the rule is on the path, not on the route.
    EXPECT_EQ(f.Scrape().find("path=\"/metrics\""), std::string::npos);
  }
}

TEST(HTTPMetrics, UnmatchedPathsAndUnknownMethodsShareOneLabel) {
  Fixture f;
  std::string longer = "/" + std::string(100, 'b');
  EXPECT_EQ(Call(f.server->Port(), "GET", "/nowhere").status, 404);
  EXPECT_EQ(Call(f.server->Port(), "GET", longer).status, 404);
  // The path has GET and POST routes but none for PUT, and it is treated like an unknown path:
  // status 404 and the shared label.
  EXPECT_EQ(Call(f.server->Port(), "PUT", "/v1/user/secrets/x").status, 404);
  EXPECT_EQ(Call(f.server->Port(), "BREW", "/v1/user/secrets/x").status, 404);
  auto text = f.Scrape();
  // "/nowhere" and the long path are added together here. PUT keeps its own method label, while
  // the made-up BREW becomes "_OTHER".
  EXPECT_EQ(Sample(text, Requests("GET", "unmatched", 404)), 2);
  EXPECT_EQ(Sample(text, Requests("PUT", "unmatched", 404)), 1);
  EXPECT_EQ(Sample(text, Requests("_OTHER", "unmatched", 404)), 1);
  // What the client wrote must not reach the exposition in any label, or each new path or method
  // would create another series.
  for (const auto& raw :
       {std::string("/nowhere"), longer, std::string("/v1/user/secrets/x"), std::string("BREW")}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << raw;
  }
}

// Guards the memory held by the metrics: requests with ever new paths and methods may raise counts
// but not add series.
TEST(HTTPMetrics, TenThousandRandomPathsAddNoSeries) {
  Registry registry;
  auto metrics = NewProxyMetrics(logger::Logger::Nop(), registry);
  http::Router router;
  router.Use(metrics->HTTPMiddleware());
  router.GET("/v1/user/secrets/:serverId", [](RequestContext& c) -> asio::awaitable<void> {
    c.String(200, "ok");
    co_return;
  });
  // Passes a request straight through the router without a socket, which keeps ten thousand of
  // them quick.
  auto serve = [&](std::string method, std::string path) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    http::RequestContext c(std::move(req));
    testing::ServeDirect(router, c);
  };
  // Sums the label combinations held by the three labelled families the step can add to.
  auto series = [&] {
    return metrics->RequestsTotal.Size() + metrics->RequestDuration.Size() +
           metrics->ErrorsTotal.Size();
  };
  // Creates the series of a matched route before the baseline is taken.
  serve("GET", "/v1/user/secrets/a");
  // One unmatched request of each method label the loop below uses.
  serve("GET", "/warm-up");
  serve("POST", "/warm-up");
  serve("FOO", "/warm-up");
  const auto before = series();
  const auto scrape = registry.Text().size();
  for (int i = 0; i < 10000; ++i) {
    // Remainder 0 sends GET, 1 sends POST, and 2 sends a method not used before, such as "M2" or
    // "M5", which shares the label already created by "FOO".
    std::string method = i % 3 == 0 ? "GET" : i % 3 == 1 ? "POST" : "M" + std::to_string(i);
    // The number makes each path unique, and the tail of 0 to 199 characters varies its length.
    serve(std::move(method), "/probe/" + std::to_string(i) + "/" +
                                 std::string(static_cast<std::size_t>(i % 200), 'p'));
  }
  EXPECT_EQ(series(), before);
  // The counts grew, the exposition only by the digits of larger numbers.
  EXPECT_LT(registry.Text().size(), scrape + 200);
}

TEST(HTTPMetrics, RecordedErrorsCountedByKind) {
  Fixture f;
  EXPECT_EQ(Call(f.server->Port(), "GET", "/recorded").status, 500);
  auto text = f.Scrape();
  // Both errors recorded by the handler are counted under one type label, while the request itself
  // counts once.
  EXPECT_EQ(
      Sample(text, "quorvex_proxy_errors_total{type=\"1\",method=\"GET\",path=\"/recorded\"}"), 2);
  EXPECT_EQ(Sample(text, Requests("GET", "/recorded", 500)), 1);
}

// An exception skips the counting that follows a normal return, but the active gauge must still
// come down, or it would drift upwards with each failure.
TEST(HTTPMetrics, ThrowingHandlerLeavesTheActiveGaugeAndCountsNothing) {
  Fixture f;
  auto r = Call(f.server->Port(), "GET", "/throws");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "recovered");
  auto text = f.Scrape();
  EXPECT_EQ(Sample(text, "quorvex_proxy_http_requests_active"), 0);
  EXPECT_EQ(text.find("path=\"/throws\""), std::string::npos) << text;
}

TEST(HTTPMetrics, SlowRequestIsStrictlyOverOneSecond) {
  auto sink = std::make_shared<testing::CapturingSink>();
  Registry registry;
  auto metrics = NewProxyMetrics(testing::CaptureLogger(sink), registry);
  // A hand-driven clock in nanoseconds, shared by the metrics and the handler, so durations are
  // exact and no time is spent waiting.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  metrics->Now = [now] {
    return ServiceMetrics::Clock::time_point(std::chrono::nanoseconds(now->load()));
  };
  http::Router router;
  router.Use(metrics->HTTPMiddleware());
  // Moves the clock forward by the number in the path. The step sees precisely that much time pass
  // between its two readings.
  router.GET("/wait/:ns", [now](RequestContext& c) -> asio::awaitable<void> {
    *now += std::stoll(std::string(c.Param("ns")));
    c.String(200, "");
    co_return;
  });
  // The limit itself does not count as slow: one second exactly stays quiet, and 1.001 seconds is
  // reported.
  struct Case {
    std::int64_t ns;
    bool slow;
  } cases[] = {{999'999'999, false}, {1'000'000'000, false}, {1'001'000'000, true}};
  for (const auto& tc : cases) {
    http::Request req;
    req.method = "GET";
    req.path = "/wait/" + std::to_string(tc.ns);
    http::RequestContext c(std::move(req));
    // Remembers where the log ended, so that only text written for this request is searched.
    auto before = sink->Text().size();
    testing::ServeDirect(router, c);
    auto logged = sink->Text().substr(before);
    EXPECT_EQ(logged.find("Slow request detected") != std::string::npos, tc.slow) << tc.ns;
    if (tc.slow) {
      EXPECT_NE(logged.find("\"path\":\"/wait/:ns\""), std::string::npos) << logged;
      EXPECT_NE(logged.find("\"status\":200"), std::string::npos) << logged;
    }
  }
  auto text = registry.Text();
  // The comparison is exact, so the expected value is added up in the order in which the requests
  // were served.
  EXPECT_EQ(Sample(text,
                   "quorvex_proxy_http_request_duration_seconds_sum{method=\"GET\","
                   "path=\"/wait/:ns\"}"),
            0.999999999 + 1 + 1.001);
  // A bucket includes its upper bound, so the request of exactly one second falls in it beside the
  // shorter one, and the third does not.
  EXPECT_EQ(Sample(text,
                   "quorvex_proxy_http_request_duration_seconds_bucket{method=\"GET\","
                   "path=\"/wait/:ns\",le=\"1\"}"),
            2);
}

TEST(MetricSets, ProxySetIsExportedButOnlyHTTPFamiliesMove) {
  Fixture f;
  EXPECT_EQ(Call(f.server->Port(), "GET", "/v1/user/secrets/a").status, 200);
  auto text = f.Scrape();
  // A gauge without labels is exported at zero from the start, whereas a labelled family with no
  // series yet does not appear.
  EXPECT_EQ(Sample(text, "quorvex_proxy_sessions_active"), 0);
  EXPECT_EQ(text.find("quorvex_proxy_mcp_requests_total"), std::string::npos);
  // Every exported family carries the proxy prefix.
  for (std::size_t at = text.find("# TYPE "); at != std::string::npos;
       at = text.find("# TYPE ", at + 1)) {
    // Skips the 7 characters of "# TYPE " and compares the 14 of the prefix.
    EXPECT_EQ(text.compare(at + 7, 14, "quorvex_proxy_"), 0) << text.substr(at, 60);
  }
  auto logs = f.sink->Text();
  EXPECT_NE(logs.find("Initializing service metrics"), std::string::npos);
  EXPECT_NE(logs.find("\"namespace\":\"quorvex\""), std::string::npos);
  EXPECT_NE(logs.find("\"subsystem\":\"proxy\""), std::string::npos);
  EXPECT_NE(logs.find("Setting up metrics endpoint"), std::string::npos);
}

TEST(MetricSets, SelectionByServiceName) {
  // Pairs a service name with a family that shows which set was built. Names without a set of
  // their own get the plain base set under their own prefix, and "user-api" shows the dash
  // becoming an underscore there.
  struct Case {
    std::string service;
    std::string family;  // one family that only this set has
    // The specific sets are recognised by a cast. The base set needs an exact type comparison, as
    // any derived set is a ServiceMetrics too.
    std::function<bool(ServiceMetrics*)> isSet;
  } cases[] = {
      {"proxy", "quorvex_proxy_protocol_versions_total",
       [](ServiceMetrics* m) { return dynamic_cast<ProxyMetrics*>(m) != nullptr; }},
      {"registry", "quorvex_registry_mcp_servers_total",
       [](ServiceMetrics* m) { return dynamic_cast<RegistryMetrics*>(m) != nullptr; }},
      {"execution", "quorvex_execution_instance_startup_duration_seconds",
       [](ServiceMetrics* m) { return dynamic_cast<ExecutionMetrics*>(m) != nullptr; }},
      {"billing", "quorvex_billing_http_requests_active",
       [](ServiceMetrics* m) { return typeid(*m) == typeid(ServiceMetrics); }},
      {"user-api", "quorvex_user_api_http_requests_active",
       [](ServiceMetrics* m) { return typeid(*m) == typeid(ServiceMetrics); }},
  };
  for (const auto& c : cases) {
    Registry registry;
    auto m = NewMetricsForService(c.service, logger::Logger::Nop(), registry);
    EXPECT_TRUE(c.isSet(m.get())) << c.service;
    // Families with series or without labels are exported; reach into the unlabelled ones.
    auto text = registry.Text();
    // Just the proxy case takes this branch: its family has labels but no series, so the text
    // cannot show it. Trying to register a gauge under the same name proves it exists, because a
    // taken name throws.
    if (c.family.ends_with("_total") && c.service == "proxy") {
      EXPECT_EQ(text.find(c.family), std::string::npos) << "no series yet";
      EXPECT_THROW(registry.NewGauge({.Name = c.family, .Help = "x"}), std::invalid_argument)
          << c.family << " is registered";
    } else {
      EXPECT_NE(text.find("# TYPE " + c.family), std::string::npos) << c.service << "\n" << text;
    }
  }
}

// Building the set a second time on one registry must hand back the existing families, so an error
// recorded through one object is visible through the other.
TEST(MetricSets, RecordErrorAndBuildingTwiceSharesSeries) {
  Registry registry;
  auto a = NewProxyMetrics(logger::Logger::Nop(), registry);
  auto b = NewProxyMetrics(logger::Logger::Nop(), registry);
  a->RecordError("timeout", "cache_refresh");
  // The values stand for type, method and path; RecordError was given the first and last, and
  // "internal" fills the method's place.
  EXPECT_EQ(b->ErrorsTotal.WithLabelValues({"timeout", "internal", "cache_refresh"}).Value(), 1);
}

}  // namespace
}  // namespace quorvex::common::telemetry
