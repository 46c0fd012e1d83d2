// What the test scripts hand to the tests.
#pragma once

#include <string>

namespace quorvex::testing {

// "host:port" of the private redis-server that scripts/test.sh started (QUORVEX_TEST_REDIS_ADDR);
// empty when none was started, in which case Redis tests are skipped.
std::string RedisAddress();

// The first stack trace of a process reads its debug information, which takes about half a second
// here (more under the sanitizers), and error entries carry one. The proxy pays for it at
// start-up; the test fixtures that log errors from I/O threads call this first, so that the
// first error entry of a test does not stall its thread past a test's timing.
void WarmStackTraces();

// A fresh, empty directory below the system's temporary directory, removed with its contents
// when the test process ends.
std::string MakeTempDir();

}  // namespace quorvex::testing
