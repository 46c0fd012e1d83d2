// The dependency monitor against a real Redis and the devstack's Vault and Consul: what the
// scrape shows while everything answers, while a peer is down, and of the event backlog.
#include "proxy/app/dependency_monitor.hpp"

#include <gtest/gtest.h>

#include "common/runtime/io_pool.hpp"
#include "support/devstack.hpp"
#include "support/http_server_test_server.hpp"
#include "support/private_redis.hpp"
#include "support/run_sync.hpp"

namespace quorvex::proxy::app {
namespace {

using namespace std::chrono_literals;
using common::Context;
using quorvex::testing::RunOn;

// The line of `family`{`labels`} in a scrape, or "" when there is none.
std::string Series(const std::string& scrape, const std::string& sample) {
  // Anchored by the newline before and the space after, so a longer name or another label set that
  // merely contains the sample does not match. CheckOnce puts a newline before the text so that
  // its first line can match too.
  auto at = scrape.find("\n" + sample + " ");
  if (at == std::string::npos) return "";
  // `at` is the index of the newline, so the line itself begins at `at + 1`. When no newline
  // follows, `end` is npos and the count stays huge, so substr takes the rest of the text.
  auto end = scrape.find('\n', at + 1);
  return scrape.substr(at + 1, end - at - 1);
}

// Each test gets its own Redis, execution server and registry, so it may stop or fill them freely.
// The three clients are shared by the monitors that CheckOnce builds.
class DependencyMonitorTest : public ::testing::Test {
 protected:
  DependencyMonitorTest() {
    common::redis::RedisConfig r;
    r.Address = redis_.Address();
    redis = *common::redis::Client::New(r);
    common::vault::Config v;
    v.Address = stack_.VaultURL();
    v.Namespace = stack_.VaultNamespace();
    vault = *common::vault::NewClient(v);
    common::consul::ClientConfig c;
    c.Address = stack_.ConsulURL();
    consul = *common::consul::NewClient(c);
  }
  // The body runs before the members are destroyed, so the client closes while the pool and the
  // Redis process it was built on still exist.
  ~DependencyMonitorTest() override { redis->Close(); }

  // One round of checks with `executionURL`; the scrape after it.
  std::string CheckOnce(const std::string& executionURL) {
    // The monitor is new in each call but the registry is not: a second round writes over the
    // first one's gauges, and what it leaves alone keeps its earlier value.
    DependencyMonitor monitor(redis, vault, consul, executionURL, registry_, {.Timeout = 2s});
    RunOn(pool_.Context(0), monitor.CheckOnce(Context::Background()));
    return "\n" + registry_.Text();
  }

  std::string ExecutionURL() const {
    return "http://127.0.0.1:" + std::to_string(execution_.Port());
  }

  // The tests start the pool themselves before the first RunOn, which needs a running context.
  common::runtime::IoPool pool_{1};
  quorvex::testing::Devstack stack_;
  common::redis::testing::PrivateRedis redis_;
  quorvex::testing::TestHTTPServer execution_{[](common::http::Router& r) {
    r.GET("/health", [](common::http::RequestContext& c) -> boost::asio::awaitable<void> {
      c.String(200, "OK");
      co_return;
    });
  }};
  common::telemetry::Registry registry_;
  std::shared_ptr<common::redis::Client> redis;
  std::shared_ptr<common::vault::Client> vault;
  std::shared_ptr<common::consul::Client> consul;
};

TEST_F(DependencyMonitorTest, EveryDependencyThatAnswersIsUp) {
  pool_.Start();
  auto scrape = CheckOnce(ExecutionURL());
  for (const char* d : {"redis", "vault", "consul", "execution"}) {
    // Series returns the whole line, so the comparison covers the value as well as the labels.
    EXPECT_EQ(Series(scrape, std::string("quorvex_proxy_dependency_up{dependency=\"") + d + "\"}"),
              std::string("quorvex_proxy_dependency_up{dependency=\"") + d + "\"} 1")
        << scrape;
    // The duration differs from run to run, so the test asks just for the presence of the series.
    EXPECT_NE(Series(scrape, std::string("quorvex_proxy_dependency_check_duration_seconds{"
                                         "dependency=\"") +
                                 d + "\"}"),
              "")
        << scrape;
  }
  // No stream yet: no backlog series rather than a made-up zero.
  EXPECT_EQ(scrape.find("quorvex_proxy_lifecycle_events_pending{"), std::string::npos);
}

TEST_F(DependencyMonitorTest, APeerThatFailsOrDoesNotAnswerIsDown) {
  pool_.Start();
  stack_.SealVault(true);
  // A listener that never answers: the check's own limit ends it.
  quorvex::testing::TestHTTPServer silent{[](common::http::Router& r) {
    r.GET("/health", [](common::http::RequestContext& c) -> boost::asio::awaitable<void> {
      // Far longer than the 2 s limit that CheckOnce gives the monitor, so the answer comes too
      // late to count.
      co_await common::runtime::SleepFor(c.Context(), 30s);
      c.String(200, "late");
    });
  }};
  auto started = std::chrono::steady_clock::now();
  auto scrape = CheckOnce("http://127.0.0.1:" + std::to_string(silent.Port()));
  // Between the 2 s limit and the handler's 30 s: passing shows that the check gave up by itself
  // and did not wait for the late answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_NE(scrape.find("\nquorvex_proxy_dependency_up{dependency=\"vault\"} 0\n"),
            std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find("\nquorvex_proxy_dependency_up{dependency=\"execution\"} 0\n"),
            std::string::npos)
      << scrape;
  // Two failing peers in the same round must not pull down one that answers.
  EXPECT_NE(scrape.find("\nquorvex_proxy_dependency_up{dependency=\"redis\"} 1\n"),
            std::string::npos)
      << scrape;

  // Redis gone: down, and the backlog keeps its last figures.
  stack_.SealVault(false);
  // The peers swap roles for the second round: Redis goes from 1 to 0 and Vault from 0 to 1 in the
  // same registry, so both directions of change are seen.
  redis_.Stop();
  scrape = CheckOnce(ExecutionURL());
  EXPECT_NE(scrape.find("\nquorvex_proxy_dependency_up{dependency=\"redis\"} 0\n"),
            std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find("\nquorvex_proxy_dependency_up{dependency=\"vault\"} 1\n"),
            std::string::npos)
      << scrape;
}

TEST_F(DependencyMonitorTest, TheBacklogIsWhatTheProxyGroupHasNotReadOrAcknowledged) {
  pool_.Start();
  // The client is a parameter and not a capture: a coroutine copies its parameters into its frame,
  // while captures stay in the lambda object, here a temporary.
  RunOn(pool_.Context(0),
        [](std::shared_ptr<common::redis::Client> r) -> boost::asio::awaitable<void> {
          auto ctx = Context::Background();
          const std::string stream = "execution.server.started";
          // No stream exists yet, so the first call must create it along with the group; the
          // second call finds it. Both groups begin at "$", the end of the stream, so the entries
          // added below are new to them.
          EXPECT_FALSE(co_await r->XGroupCreate(ctx, stream, "proxy", "$", true));
          EXPECT_FALSE(co_await r->XGroupCreate(ctx, stream, "other", "$", false));
          for (int i = 0; i < 5; ++i) {
            auto id = co_await r->Do(ctx, {"XADD", stream, "*", "data", "{}"});
            EXPECT_TRUE(id.ok());
          }
          // Two delivered to the proxy group, not acknowledged; three not delivered at all.
          auto read = co_await r->Do(
              ctx, {"XREADGROUP", "GROUP", "proxy", "p1", "COUNT", "2", "STREAMS", stream, ">"});
          // Five entries added, two delivered without XACK: pending is 2 and lag is 5 - 2 = 3. The
          // group "other" has read nothing, so its figures would be 0 and 5 and a mix-up would
          // show.
          EXPECT_TRUE(read.ok());
        }(redis));
  auto scrape = CheckOnce(ExecutionURL());
  EXPECT_NE(scrape.find("\nquorvex_proxy_lifecycle_events_pending{stream=\"execution.server."
                        "started\"} 2\n"),
            std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find("\nquorvex_proxy_lifecycle_events_lag{stream=\"execution.server."
                        "started\"} 3\n"),
            std::string::npos)
      << scrape;
  // This stream was not created, so it must be absent from the scrape and not appear with a zero.
  EXPECT_EQ(scrape.find("execution.server.stopped"), std::string::npos) << scrape;
}

}  // namespace
}  // namespace quorvex::proxy::app
