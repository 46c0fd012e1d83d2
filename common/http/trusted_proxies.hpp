// Which peers may say who the client is: "X-Forwarded-For" and "X-Real-IP" are believed only when
// the connection comes from one of the configured proxy addresses or ranges. Anyone else could
// rotate those headers to get a fresh rate-limit bucket per request and forge the logged address.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.hpp"
#include "common/http/headers.hpp"

namespace quorvex::common::http {

class TrustedProxies {
 public:
  // Trusts nobody.
  TrustedProxies() = default;
  // Addresses ("10.0.0.7", "::1") and CIDR ranges ("10.0.0.0/8", "fd00::/8"). The error names the
  // first entry that is neither.
  static Result<TrustedProxies> Parse(const std::vector<std::string>& entries);

  bool Empty() const { return ranges_.empty(); }
  // IPv4 addresses mapped into IPv6 ("::ffff:10.0.0.7") count as IPv4.
  bool Contains(const boost::asio::ip::address& address) const;

  // The client of a request that came from `peer`: the peer itself, unless it is trusted. From a
  // trusted peer, "X-Forwarded-For" (all its lines, as one list) is read from the right and the
  // first address that is not a trusted proxy is the client (the leftmost when all are); a
  // malformed entry makes the header unusable, and "X-Real-IP" is tried, then the peer.
  std::string ClientIP(const boost::asio::ip::address& peer, const Headers& headers) const;

 private:
  struct Range {
    std::array<std::uint8_t, 16> bytes{};
    unsigned prefix = 0;  // bits that must match
    bool v4 = false;
  };
  std::vector<Range> ranges_;
};

}  // namespace quorvex::common::http
