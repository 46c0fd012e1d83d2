// Addresses as the settings write them, read one way by every component.
#include "common/utils/host_port.hpp"

#include <gtest/gtest.h>

namespace quorvex::common::utils {
namespace {

// The default port is used only when the address has no port part: "host:" is refused, not
// completed. IPv6 needs brackets, because in "fe80::1:6380" the last group could be either address
// or port.
TEST(HostPort, WithADefaultPort) {
  struct Case {
    std::string_view addr;
    const char* host;  // nullptr: refused
    const char* port;
  } cases[] = {
      {"redis.internal:6380", "redis.internal", "6380"},
      {"redis.internal", "redis.internal", "6379"},
      {"10.0.0.7", "10.0.0.7", "6379"},
      {"[::1]:6380", "::1", "6380"},
      {"[::1]", "::1", "6379"},
      {"::1", nullptr, nullptr},
      {"fe80::1:6380", nullptr, nullptr},
      {"host:", nullptr, nullptr},
      {":6380", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"[::1", nullptr, nullptr},
      {"[::1]x", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPortOr(c.addr, "6379");
    // Refused rows end here, before their null host and port could be compared as strings.
    if (!c.host) {
      EXPECT_FALSE(got) << c.addr;
      continue;
    }
    ASSERT_TRUE(got) << c.addr;
    EXPECT_EQ(got->host, c.host) << c.addr;
    EXPECT_EQ(got->port, c.port) << c.addr;
  }
}

// A host with colons gets brackets, which gives the same form that the split accepts; other hosts
// are joined as they are.
TEST(HostPort, JoinedWithBracketsForIPv6) {
  EXPECT_EQ(JoinHostPort("collector", "4317"), "collector:4317");
  EXPECT_EQ(JoinHostPort("10.0.0.7", "4317"), "10.0.0.7:4317");
  EXPECT_EQ(JoinHostPort("::1", "4317"), "[::1]:4317");
}

}  // namespace
}  // namespace quorvex::common::utils
