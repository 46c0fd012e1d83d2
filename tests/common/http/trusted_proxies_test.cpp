// Whose forwarding headers are believed, and what the client's address is then.
#include "common/http/trusted_proxies.hpp"

#include <gtest/gtest.h>

namespace quorvex::common::http {
namespace {

namespace ip = boost::asio::ip;

// Checks which addresses a parsed list of proxies covers, and which address is taken as the
// client's from the peer and its forwarding headers. Both tests run tables against a list built by
// Trust, which on a parse error records a failure and returns an empty list, so the test goes on
// without reading a missing value.
TrustedProxies Trust(const std::vector<std::string>& entries) {
  auto t = TrustedProxies::Parse(entries);
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return t.ok() ? *t : TrustedProxies();
}

TEST(TrustedProxies, ParsesAddressesAndRangesAndNamesTheBadEntry) {
  auto t = Trust({"10.0.0.0/8", "192.168.1.7", " fd00::/8 ", "::1", "172.16.0.0/12"});
  struct Case {
    const char* address;
    bool trusted;
  } cases[] = {
      {"10.200.3.4", true},   {"11.0.0.1", false},       {"192.168.1.7", true},
      {"192.168.1.8", false}, {"fd12::1", true},         {"fe80::1", false},
      {"::1", true},          {"::ffff:10.1.1.1", true}, {"172.31.255.255", true},
      {"172.32.0.0", false},  {"127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.Contains(ip::make_address(c.address)), c.trusted) << c.address;
  }
  EXPECT_TRUE(TrustedProxies().Empty());
  EXPECT_FALSE(TrustedProxies().Contains(ip::make_address("127.0.0.1")));

  for (const char* bad : {"proxy.internal", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x"}) {
    // The good first entry shows that one bad entry fails the whole list instead of being skipped.
    auto r = TrustedProxies::Parse({"10.0.0.1", bad});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().Message().find(std::string("\"") + bad + "\""), std::string::npos)
        << r.error().Message();
  }
}

TEST(TrustedProxies, ClientIPBelievesOnlyTrustedPeersAndReadsFromTheRight) {
  auto t = Trust({"10.0.0.0/8"});
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string> xff;  // header lines
    const char* real_ip;
    const char* want;
  } cases[] = {
      {"untrusted peer: headers ignored", "203.0.113.50", {"1.2.3.4"}, "5.6.7.8", "203.0.113.50"},
      {"untrusted mapped peer", "::ffff:203.0.113.50", {}, "", "203.0.113.50"},
      {"trusted peer, one hop", "10.0.0.1", {"198.51.100.7"}, "", "198.51.100.7"},
      // The client may send its own header; the proxy appends the real address last.
      {"forged prefix", "10.0.0.1", {"1.2.3.4, 198.51.100.7"}, "", "198.51.100.7"},
      {"chain of trusted proxies",
       "10.0.0.1",
       {"198.51.100.7, 10.0.0.9, 10.0.0.8"},
       "",
       "198.51.100.7"},
      {"lines read as one list", "10.0.0.1", {"1.2.3.4", "198.51.100.7"}, "", "198.51.100.7"},
      {"all trusted: the leftmost", "10.0.0.1", {"10.0.0.3, 10.0.0.2"}, "", "10.0.0.3"},
      {"malformed hop: the header is unusable",
       "10.0.0.1",
       {"198.51.100.7, bogus"},
       "198.51.100.9",
       "198.51.100.9"},
      {"X-Real-IP from a trusted peer", "10.0.0.1", {}, " 198.51.100.2 ", "198.51.100.2"},
      {"nothing usable: the peer", "10.0.0.1", {}, "not-an-ip", "10.0.0.1"},
      {"IPv6 client", "10.0.0.1", {"2001:db8::5"}, "", "2001:db8::5"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& line : c.xff) h.Add("X-Forwarded-For", line);
    // An empty real_ip stands for a request without the header, not one with a blank value.
    if (*c.real_ip) h.Set("X-Real-IP", c.real_ip);
    EXPECT_EQ(t.ClientIP(ip::make_address(c.peer), h), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvex::common::http
