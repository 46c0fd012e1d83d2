// The readiness checks against real peers: an HTTP service, Redis, and (through the devstack
// stand-ins) Consul and Vault.
#include <gtest/gtest.h>

#include "common/readiness/wait.hpp"
#include "support/http_server_test_server.hpp"
#include "support/redis_db.hpp"
#include "support/run_sync.hpp"

namespace quorvex::common::readiness {
namespace {

TEST(WaitChecks, HttpServiceHealth) {
  // The handler reads this on each request, so the test can change the answer on a running server.
  // It is atomic because the server may read it while the test writes, and it is declared before
  // svc so that it outlives the handler's reference.
  std::atomic<int> status{200};
  testing::TestHTTPServer svc([&](http::Router& r) {
    r.GET("/health", [&](http::RequestContext& c) -> boost::asio::awaitable<void> {
      c.String(status, "x");
      co_return;
    });
  });
  auto base = "http://127.0.0.1:" + std::to_string(svc.Port());
  // One ten-second deadline covers all the checks in this test together, not each one separately.
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  EXPECT_FALSE(quorvex::testing::RunHere(CheckHTTPService(ctx, base)));
  status = 503;
  EXPECT_EQ(quorvex::testing::RunHere(CheckHTTPService(ctx, base)).Message(),
            "unhealthy status code: 503");
  // Relies on nothing listening on port 9 of the loopback address.
  auto refused = quorvex::testing::RunHere(CheckHTTPService(ctx, "http://127.0.0.1:9"));
  // rfind with position 0 looks only at the start, so this is a prefix test. The rest of the text
  // comes from the failed connection and is left open.
  EXPECT_EQ(refused.Message().rfind("failed to connect: ", 0), 0u) << refused.Message();
  // An empty base URL cannot even make a request.
  auto empty = quorvex::testing::RunHere(CheckHTTPService(ctx, ""));
  EXPECT_EQ(empty.Message().rfind("failed to create request: ", 0), 0u) << empty.Message();
}

TEST(WaitChecks, Redis) {
  auto target = testing::AcquireRedisDatabase();
  // Without a Redis to test against the test fails instead of being skipped.
  if (target.address.empty()) FAIL() << testing::kNoTestRedis;
  redis::RedisConfig cfg;
  cfg.Address = target.address;
  cfg.Database = target.database;
  // The timeouts are well below the context's ten seconds, so a stalled connection can end by its
  // own limit first.
  cfg.DialTimeout = std::chrono::seconds(2);
  cfg.ReadTimeout = cfg.WriteTimeout = std::chrono::seconds(2);
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  EXPECT_FALSE(quorvex::testing::RunHere(CheckRedis(ctx, cfg)));
  cfg.Address = "127.0.0.1:9";
  auto err = quorvex::testing::RunHere(CheckRedis(ctx, cfg));
  // Two layers each add a prefix, the readiness check and then the Redis connection, so both must
  // appear in this order.
  EXPECT_EQ(err.Message().rfind("failed to connect: failed to connect to Redis: ", 0), 0u)
      << err.Message();
}

}  // namespace
}  // namespace quorvex::common::readiness
