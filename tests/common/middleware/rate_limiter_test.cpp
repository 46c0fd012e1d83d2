// The per-address rate limiter, on a clock the test moves: through the HTTP server on loopback for
// the answers, and straight through a router for the table's bounds and concurrent use.
#include "common/middleware/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "filter_fixture.hpp"

namespace quorvex::common::middleware {
namespace {

using Clock = RateLimiter::Clock;

struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
  RateLimiter::Now Now() const {
    return [ns = ns] { return Clock::time_point(std::chrono::nanoseconds(ns->load())); };
  }
  void Advance(std::chrono::nanoseconds d) { *ns += d.count(); }
};

const std::string kLimited = R"({"error":"rate limit exceeded","retry_after":"1","success":false})"
                             "\n";
std::string Limited(const std::string& retry) {
  return R"({"error":"rate limit exceeded","retry_after":")" + retry +
         R"(","success":false})"
         "\n";
}

struct Fixture : testing::FilterServer {
  // By default the test's loopback connection is a trusted proxy, so that "X-Forwarded-For"
  // stands for distinct clients.
  explicit Fixture(RateLimiterConfig cfg, const FakeClock& clock,
                   http::ServerOptions options = testing::TrustLoopback())
      : testing::FilterServer(
            [cfg, now = clock.Now()](http::Router& r, const logger::Logger& log) {
              r.Use(NewRateLimiter(cfg, log, now)->Middleware());
              r.GET("/mcp", testing::AnswerOK);
              r.GET("/health", testing::AnswerOK);
              r.GET("/metrics", testing::AnswerOK);
            },
            std::move(options)) {}
  int Status(const std::string& path, const std::string& ip = "") {
    if (ip.empty()) return Call("GET", path).status;
    return Call("GET", path, {{"X-Forwarded-For", ip}}).status;
  }
};

TEST(RateLimiter, BurstThenLimitedThenRefilled) {
  FakeClock clock;
  Fixture f(RateLimiterConfig{}, clock);  // 60 a minute, burst 15
  for (int i = 0; i < 15; ++i) ASSERT_EQ(f.Status("/mcp"), 200) << i;
  auto r = f.Call("GET", "/mcp");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, kLimited);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(r.headers.Has("Retry-After"));
  // Asking for the retry time takes nothing: still one second to wait.
  EXPECT_EQ(f.Call("GET", "/mcp").body, kLimited);

  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(f.Status("/mcp"), 200);
  EXPECT_EQ(f.Status("/mcp"), 429);

  struct Step {
    std::chrono::milliseconds advance;
    std::string retry;
  } steps[] = {{std::chrono::milliseconds(400), "1"},   // 0.6 s to go
               {std::chrono::milliseconds(100), "0"},   // 0.5 s: rounds to even
               {std::chrono::milliseconds(200), "0"}};  // 0.3 s
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(f.Call("GET", "/mcp").body, Limited(s.retry)) << s.advance.count();
  }
  clock.Advance(std::chrono::milliseconds(300));
  EXPECT_EQ(f.Status("/mcp"), 200);

  auto logged = f.Entries("Rate limit exceeded");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0]["level"].as_string(), "warn");
  EXPECT_EQ(logged[0]["client_ip"].as_string(), "127.0.0.1");
  EXPECT_EQ(logged[0]["path"].as_string(), "/mcp");
}

TEST(RateLimiter, ConfiguredRateAndBurst) {
  FakeClock clock;
  RateLimiterConfig cfg;
  cfg.RequestsPerMinute = 20;  // one token every 3 seconds
  cfg.BurstSize = 2;
  Fixture f(cfg, clock);
  EXPECT_EQ(f.Status("/mcp"), 200);
  EXPECT_EQ(f.Status("/mcp"), 200);
  EXPECT_EQ(f.Call("GET", "/mcp").body, Limited("3"));
  clock.Advance(std::chrono::milliseconds(1400));
  EXPECT_EQ(f.Call("GET", "/mcp").body, Limited("2"));  // 1.6 s
  clock.Advance(std::chrono::milliseconds(1600));
  EXPECT_EQ(f.Status("/mcp"), 200);
}

TEST(RateLimiter, SkipPathsAndClientsApart) {
  FakeClock clock;
  RateLimiterConfig one;
  one.BurstSize = 1;
  Fixture f(one, clock);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.Status("/health"), 200) << "default skip path";
  EXPECT_EQ(f.Status("/metrics"), 200);
  EXPECT_EQ(f.Status("/metrics"), 429) << "the scrape path is limited";
  EXPECT_EQ(f.Status("/mcp", "203.0.113.1"), 200);
  EXPECT_EQ(f.Status("/mcp", "203.0.113.1"), 429);
  EXPECT_EQ(f.Status("/mcp", "203.0.113.2"), 200) << "another address has its own bucket";
  EXPECT_EQ(f.Status("/mcp", "198.51.100.1, 203.0.113.3"), 200) << "the nearest hop counts";
  EXPECT_EQ(f.Status("/mcp", "203.0.113.3"), 429);

  RateLimiterConfig custom = one;
  custom.SkipPaths = {"/metrics"};
  Fixture g(custom, clock);
  EXPECT_EQ(g.Status("/health"), 200);
  EXPECT_EQ(g.Status("/health"), 429) << "configured skip paths replace the default";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g.Status("/metrics"), 200);
}

TEST(RateLimiter, ForwardedAddressesFromAnUntrustedPeerChangeNothing) {
  FakeClock clock;
  Fixture f(RateLimiterConfig{}, clock, http::ServerOptions{});  // 60 a minute, burst 15
  // A fresh "X-Forwarded-For" per request is no fresh client: the peer is limited as one.
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(f.Status("/mcp", "203.0.113." + std::to_string(i)), 200) << i;
  }
  for (int i = 15; i < 215; ++i) {
    ASSERT_EQ(f.Status("/mcp", "203.0.113." + std::to_string(i % 250)), 429) << i;
  }
  auto logged = f.Entries("Rate limit exceeded");
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0]["client_ip"].as_string(), "127.0.0.1");
  // 200 refusals in a moment: the warning is sampled, not written for each.
  EXPECT_LE(logged.size(), 30u);
}

// Straight through a router: one request from `ip`, its status.
int Serve(http::Router& router, const std::string& ip) {
  http::Request req;
  req.method = "GET";
  req.path = "/mcp";
  req.remote_addr = ip + ":4000";
  http::RequestContext c(std::move(req));
  testing::ServeDirect(router, c);
  return c.Status();
}

TEST(RateLimiter, TableIsBoundedIdleBucketsGoFirst) {
  FakeClock clock;
  auto sink = std::make_shared<testing::CapturingSink>();
  auto limiter = NewRateLimiter(RateLimiterConfig{}, testing::CaptureLogger(sink), clock.Now());
  http::Router router;
  router.Use(limiter->Middleware());
  router.GET("/mcp", testing::AnswerOK);
  auto ip = [](int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };

  for (int i = 0; i < 15; ++i) ASSERT_EQ(Serve(router, ip(0)), 200);
  ASSERT_EQ(Serve(router, ip(0)), 429);
  for (int i = 1; i < 1000; ++i) ASSERT_EQ(Serve(router, ip(i)), 200);
  EXPECT_EQ(limiter->Size(), 1000u);
  EXPECT_EQ(sink->Text().find("Rate limiter map cleared"), std::string::npos);

  // Every bucket is in use: a new address clears the table, and the limited client starts afresh.
  EXPECT_EQ(Serve(router, ip(1000)), 200);
  EXPECT_EQ(limiter->Size(), 1u);
  EXPECT_NE(sink->Text().find("Rate limiter map cleared due to size limit"), std::string::npos);
  EXPECT_NE(sink->Text().find("\"max_ips\":1000"), std::string::npos);
  EXPECT_EQ(Serve(router, ip(0)), 200);

  // Refill the table, let it idle until every bucket is full, then limit one client again: a new
  // address now only drops the idle buckets, and the limited client stays limited.
  for (int i = 1; i < 999; ++i) ASSERT_EQ(Serve(router, ip(i)), 200);
  EXPECT_EQ(limiter->Size(), 1000u);
  clock.Advance(std::chrono::seconds(15));
  for (int i = 0; i < 15; ++i) ASSERT_EQ(Serve(router, ip(0)), 200);
  ASSERT_EQ(Serve(router, ip(0)), 429);
  auto cleared = sink->Text().size();
  EXPECT_EQ(Serve(router, ip(2000)), 200);
  EXPECT_EQ(limiter->Size(), 2u);
  EXPECT_EQ(sink->Text().find("Rate limiter map cleared", cleared), std::string::npos);
  EXPECT_EQ(Serve(router, ip(0)), 429);
}

TEST(RateLimiter, ConcurrentRequestsTakeExactlyTheBurst) {
  FakeClock clock;
  auto limiter = NewRateLimiter(RateLimiterConfig{}, logger::Logger::Nop(), clock.Now());
  http::Router router;
  router.Use(limiter->Middleware());
  router.GET("/mcp", testing::AnswerOK);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Two shared addresses and one of the thread's own, created while others look up.
        std::string ip =
            i % 3 == 2 ? "192.0.2." + std::to_string(t) : "198.51.100." + std::to_string(i % 2);
        if (Serve(router, ip) == 200 && ip.starts_with("198.51.100.")) ++allowed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 30) << "15 for each of the two shared addresses";
  EXPECT_EQ(limiter->Size(), 8u);
}

}  // namespace
}  // namespace quorvex::common::middleware
