/*
 * Works out which address counts as the client of a request that may have passed through proxies.
 * Configured text is parsed into ranges of binary addresses, and a range matches when its leading
 * prefix bits do. ClientIP applies that test first to the connecting peer and then to the
 * forwarded hops, so the headers are not read for an untrusted peer. Addresses on both sides are
 * unmapped first, so an IPv4 peer reported in IPv6 form still meets its IPv4 range.
 */
#include "common/http/trusted_proxies.hpp"

#include <charconv>
#include <optional>

namespace quorvex::common::http {
namespace {

namespace ip = boost::asio::ip;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// IPv4 addresses mapped into IPv6 become plain IPv4.
ip::address Unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Unmapped(a);
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries) {
  TrustedProxies out;
  for (const auto& entry : entries) {
    std::string_view text = Trim(entry);
    auto slash = text.find('/');
    // Without a slash the position is npos and the whole text is the address.
    auto address = ParseAddress(text.substr(0, slash));
    if (!address)
      return Errorf("invalid trusted proxy \"{}\": not an address or CIDR range", entry);
    Range r;
    r.v4 = address->is_v4();
    unsigned bits = r.v4 ? 32 : 128;
    r.prefix = bits;
    if (slash != std::string_view::npos) {
      auto digits = text.substr(slash + 1);
      unsigned prefix = 0;
      auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      // from_chars stops at the first character that is no digit, so the end is compared too;
      // otherwise "8x" would pass as 8.
      if (digits.empty() || err != std::errc() || end != digits.data() + digits.size() ||
          prefix > bits) {
        return Errorf("invalid trusted proxy \"{}\": bad prefix length", entry);
      }
      r.prefix = prefix;
    }
    if (r.v4) {
      auto b = address->to_v4().to_bytes();
      std::copy(b.begin(), b.end(), r.bytes.begin());
    } else {
      r.bytes = address->to_v6().to_bytes();
    }
    out.ranges_.push_back(r);
  }
  return out;
}

bool TrustedProxies::Contains(const ip::address& given) const {
  if (ranges_.empty()) return false;
  ip::address address = Unmapped(given);
  std::array<std::uint8_t, 16> bytes{};
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    bytes = address.to_v6().to_bytes();
  }
  for (const auto& r : ranges_) {
    if (r.v4 != address.is_v4()) continue;
    unsigned full = r.prefix / 8;
    unsigned rest = r.prefix % 8;
    if (!std::equal(bytes.begin(), bytes.begin() + full, r.bytes.begin())) continue;
    if (rest != 0) {
      auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
      if ((bytes[full] & mask) != (r.bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string TrustedProxies::ClientIP(const ip::address& peer, const Headers& headers) const {
  if (!Contains(peer)) return Unmapped(peer).to_string();

  std::vector<std::string_view> hops;
  for (auto line : headers.Values("X-Forwarded-For")) {
    while (!line.empty()) {
      auto comma = line.find(',');
      hops.push_back(Trim(line.substr(0, comma)));
      line = comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    }
  }
  for (std::size_t i = hops.size(); i-- > 0;) {
    auto hop = ParseAddress(hops[i]);
    if (!hop) break;
    if (i == 0 || !Contains(*hop)) return hop->to_string();
  }
  if (auto real = ParseAddress(Trim(headers.Get("X-Real-IP")))) return real->to_string();
  return Unmapped(peer).to_string();
}

}  // namespace quorvex::common::http
