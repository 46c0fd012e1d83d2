// A private Redis database for one test process.
#pragma once

#include <string>

namespace quorvex::testing {

struct RedisTarget {
  std::string address;  // "host:port"
  int database = 0;
};

// Why a Redis test fails when no test server was started: such tests fail rather than skip, so
// that a run without the server can never pass green.
inline constexpr const char* kNoTestRedis =
    "QUORVEX_TEST_REDIS_ADDR is not set: this test needs the redis-server that scripts/test.sh "
    "starts (run the tests through it, or start one and set the variable to its host:port)";

// Reserves a database of the test redis-server (1..511, handed out by a counter in database 0)
// and empties it, so that test processes running side by side never see each other's keys.
// Returns an empty address when no test server was started (the caller then fails with
// `kNoTestRedis`).
RedisTarget AcquireRedisDatabase();

}  // namespace quorvex::testing
