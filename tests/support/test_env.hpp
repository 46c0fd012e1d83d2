// What the test scripts hand to the tests.
#pragma once

#include <string>

namespace quorvex::testing {

// "host:port" of the private redis-server that scripts/test.sh started (QUORVEX_TEST_REDIS_ADDR);
// empty when none was started, in which case Redis tests are skipped.
std::string RedisAddress();

// A fresh, empty directory below the system's temporary directory, removed with its contents
// when the test process ends.
std::string MakeTempDir();

}  // namespace quorvex::testing
