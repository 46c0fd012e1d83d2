// A private Redis database for one test process.
#pragma once

#include <string>

namespace quorvex::testing {

struct RedisTarget {
  std::string address;  // "host:port"
  int database = 0;
};

// Reserves a database of the test redis-server (1..511, handed out by a counter in database 0)
// and empties it, so that test processes running side by side never see each other's keys.
// Returns an empty address when no test server was started.
RedisTarget AcquireRedisDatabase();

}  // namespace quorvex::testing
