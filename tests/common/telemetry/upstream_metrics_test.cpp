// The upstream metrics over real exchanges of the HTTP client with a stand-in on loopback: which
// calls are counted, under which labels, and that the observer installed before still sees every
// exchange.
#include "common/telemetry/upstream_metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/http/client.hpp"
#include "common/http/exchange_observer.hpp"
#include "common/telemetry/http_tracing.hpp"
#include "support/http_test_server.hpp"
#include "support/run_sync.hpp"

namespace quorvex::common::telemetry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts the exchanges it sees, as the tracing layer's observer would see them.
struct CountingObserver : http::ExchangeObserver {
  // Each exchange keeps a reference to the counter of the observer that began it, so it must not
  // outlive that observer.
  struct Exchange : http::ObservedExchange {
    explicit Exchange(std::atomic<int>& ended) : ended(ended) {}
    void End(int, const Error&) override { ++ended; }
    std::atomic<int>& ended;
  };
  std::unique_ptr<http::ObservedExchange> Begin(const Context&, http::ClientRequest&) override {
    // Starts are counted here and finishes in End, so an exchange that begins but never reports
    // its end shows up as a difference between the two counters.
    ++begun;
    return std::make_unique<Exchange>(ended);
  }
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
};

class UpstreamMetricsTest : public ::testing::Test {
 protected:
  // The order matters: the current observer is saved first, then spans_ is set, and only then are
  // the metrics installed, so that spans_ is the earlier observer they find. Setting spans_ last
  // would put it in the place of the metrics' observer.
  UpstreamMetricsTest() : previous_(http::CurrentExchangeObserver()) {
    http::SetExchangeObserver(spans_);
    InstallUpstreamMetrics(registry_);
  }
  // This body runs before the members are destroyed, so the process-wide observer is put back
  // while registry_ and spans_ still exist.
  ~UpstreamMetricsTest() override { http::SetExchangeObserver(previous_); }

  // GET `path` of the stand-in (or of `url` when given) under `ctx`.
  void Call(const Context& ctx, const std::string& path, std::string url = "") {
    // The context and URL are passed as parameters because a coroutine keeps those in its own
    // frame, while captures would stay in the temporary lambda object. The result is dropped, so a
    // call that fails does not fail the test by itself.
    testing::RunHere([](Context ctx, std::string url) -> asio::awaitable<void> {
      http::ClientOptions opts;
      opts.Timeout = 5s;
      http::Client client(opts);
      http::ClientRequest req;
      req.URL = url;
      (void)co_await client.Do(ctx, std::move(req));
    }(ctx, url.empty() ? upstream_.URL() + path : url));
  }

  // The leading newline lets the first line of the text be matched like the others, as newline,
  // sample, newline. Matching whole lines keeps a count of 1 from being found inside 10.
  std::string Scrape() const { return "\n" + registry_.Text(); }

  std::shared_ptr<http::ExchangeObserver> previous_;
  std::shared_ptr<CountingObserver> spans_ = std::make_shared<CountingObserver>();
  Registry registry_;
  testing::HttpTestServer upstream_{[](testing::TestExchange& x) -> asio::awaitable<void> {
    // Only the target "/busy" gets a 503, which gives the tests an answer of the 5xx class.
    int status = x.Request().Target == "/busy" ? 503 : 200;
    co_await x.Write(testing::RawResponse(status, {}, "{}"));
  }};
};

TEST_F(UpstreamMetricsTest, CallsToMCPServersAreCountedByMethodServerAndOutcome) {
  auto root = Context::Background();
  auto alpha = WithMCPAttributes(root, {.Method = "tools/call", .Server = "alpha"});
  // Attributes added further in keep the server of the outer call.
  auto init = WithMCPAttributes(alpha, {.Method = "initialize"});
  Call(alpha, "/mcp");
  Call(alpha, "/mcp");
  Call(init, "/mcp");
  Call(WithMCPAttributes(root, {.Method = "tools/list", .Server = "beta"}), "/busy");
  Call(alpha, "", "http://127.0.0.1:1/mcp");

  auto scrape = Scrape();
  // The duration series carries no outcome label, so alpha's "tools/call" count is 3: two answered
  // calls plus the failed one. The request counter splits the same calls into 2 and 1.
  struct Case {
    std::string sample;
  } cases[] = {
      {"quorvex_proxy_upstream_requests_total{method=\"tools/call\",server=\"alpha\",outcome="
       "\"2xx\"} 2"},
      {"quorvex_proxy_upstream_requests_total{method=\"initialize\",server=\"alpha\",outcome="
       "\"2xx\"} 1"},
      {"quorvex_proxy_upstream_requests_total{method=\"tools/list\",server=\"beta\",outcome="
       "\"5xx\"} 1"},
      {"quorvex_proxy_upstream_requests_total{method=\"tools/call\",server=\"alpha\",outcome="
       "\"error\"} 1"},
      {"quorvex_proxy_upstream_request_duration_seconds_count{method=\"tools/call\",server="
       "\"alpha\"} 3"},
      {"quorvex_proxy_upstream_request_duration_seconds_count{method=\"tools/list\",server="
       "\"beta\"} 1"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(scrape.find("\n" + c.sample + "\n"), std::string::npos) << c.sample << scrape;
  }
}

TEST_F(UpstreamMetricsTest, OtherExchangesAreNotCountedAndTheEarlierObserverSeesThemAll) {
  // Of these three calls, the first has no MCP attributes, the second has a method but no server,
  // and the third has both. Only the third may reach the metrics.
  Call(Context::Background(), "/v1/sys/health");
  Call(WithMCPAttributes(Context::Background(), {.Method = "ping"}), "/mcp");
  Call(WithMCPAttributes(Context::Background(), {.Method = "ping", .Server = "gamma"}), "/mcp");
  auto scrape = Scrape();
  // A blank server label would mean that the call without a server had been counted instead of
  // skipped.
  EXPECT_EQ(scrape.find("server=\"\""), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("server=\"gamma\""), std::string::npos) << scrape;
  EXPECT_EQ(spans_->begun, 3);
  EXPECT_EQ(spans_->ended, 3);
}

}  // namespace
}  // namespace quorvex::common::telemetry
