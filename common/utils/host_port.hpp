// Addresses as the settings and the listen options write them: "host:port", with an IPv6 host in
// brackets ("[::1]:6379"). One reading for every component that takes such an address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvex::common::utils {

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 address; empty for ":port"
  std::string_view port;
};

// Splits "host:port", "[ip6]:port" or ":port"; nothing when the port is missing or an IPv6
// address is not in brackets.
std::optional<HostPort> SplitHostPort(std::string_view addr);

// The same, where an address without a port ("host", "[ip6]") takes `defaultPort`; nothing for an
// empty host or port, an IPv6 address without brackets or anything after "]" but a port.
std::optional<HostPort> SplitHostPortOr(std::string_view addr, std::string_view defaultPort);

// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quorvex::common::utils
