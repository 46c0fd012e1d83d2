/*
 * Splits and joins addresses by looking at brackets and colons alone; neither host nor port is
 * checked for being a valid one. The parts returned are views into the caller's text, which must
 * outlive them.
 */
#include "common/utils/host_port.hpp"

namespace quorvex::common::utils {

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    // In "[::1]:6379" the bracket closes at 4, so the host is 3 characters from 1 and the port
    // starts at 6.
    return HostPort{addr.substr(1, close - 1), addr.substr(close + 2)};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = addr.substr(0, colon);
  // A second colon means an IPv6 address without brackets, where host and port cannot be told
  // apart.
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return HostPort{host, addr.substr(colon + 1)};
}

std::optional<HostPort> SplitHostPortOr(std::string_view addr, std::string_view defaultPort) {
  std::optional<HostPort> split;
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    split = HostPort{addr.substr(1, addr.size() - 2), defaultPort};
  } else if (addr.find(':') == std::string_view::npos) {
    split = HostPort{addr, defaultPort};
  } else {
    split = SplitHostPort(addr);
  }
  if (!split || split->host.empty() || split->port.empty()) return std::nullopt;
  return split;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace quorvex::common::utils
