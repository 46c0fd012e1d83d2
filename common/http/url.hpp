// Target of an outgoing HTTP request, taken apart once so that the client can connect, pick a
// pooled connection and write the request line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.hpp"

namespace quorvex::common::http {

struct ParsedURL {
  bool TLS = false;            // scheme "https"
  std::string Scheme;          // "http" or "https", lower case
  std::string Host;            // name or address to connect to (IPv6 without brackets)
  bool HostIsAddress = false;  // an IP literal: no SNI, resolved without a lookup
  std::uint16_t Port = 0;      // explicit port, else 80 / 443
  std::string HostHeader;      // authority as written: host (IPv6 in brackets) and ":port" if given
  std::string Target;          // encoded path and query exactly as given ("/" for an empty path)

  // "scheme://host:port": the key of the connection pool.
  std::string Origin() const;
};

// `url` with the value of every query parameter replaced by "REDACTED" (names kept) and any
// fragment dropped: the form of a URL in log lines and error texts, since injected secrets travel
// as query parameters.
std::string RedactURL(std::string_view url);

// Parses an absolute http or https URL with Boost.URL. The path and query stay in their encoded
// form; a fragment and user information are not sent.
Result<ParsedURL> ParseURL(std::string_view text);

}  // namespace quorvex::common::http
