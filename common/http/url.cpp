#include "common/http/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

#include "common/utils/strings.hpp"

namespace quorvex::common::http {

namespace urls = boost::urls;

namespace {

// The port of `url` as written, with its ":" (empty when there is none): what follows the host
// in the authority, after any user information.
std::string_view PortText(std::string_view url) {
  auto start = url.find("//");
  if (start == std::string_view::npos) return {};
  auto authority = url.substr(start + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  auto host_end = authority.starts_with('[') ? authority.find(']') : 0;
  if (host_end == std::string_view::npos) return {};
  auto colon = authority.find(':', host_end);
  return colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
}

}  // namespace

std::string ParsedURL::Origin() const {
  return Scheme + "://" + utils::ToLowerASCII(Host) + ":" + std::to_string(Port);
}

Result<ParsedURL> ParseURL(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Errorf("parse \"{}\": {}", RedactURL(text), parsed.error().message());
  const urls::url_view& u = *parsed;

  ParsedURL out;
  out.Scheme = utils::ToLowerASCII(u.scheme());
  if (out.Scheme == "https") {
    out.TLS = true;
  } else if (out.Scheme != "http") {
    return Errorf("unsupported protocol scheme \"{}\"", out.Scheme);
  }

  switch (u.host_type()) {
    case urls::host_type::ipv4:
      out.Host = u.host_ipv4_address().to_string();
      out.HostIsAddress = true;
      break;
    case urls::host_type::ipv6:
      out.Host = u.host_ipv6_address().to_string();
      out.HostIsAddress = true;
      break;
    case urls::host_type::name:
      out.Host = u.host_name();
      break;
    default:
      break;
  }
  if (out.Host.empty()) return Errorf("parse \"{}\": missing host", RedactURL(text));
  // After an authority the path is empty or begins with "/". Boost.URL 1.81 ends the port at
  // its first non-digit and takes the rest for a path ("http://h:8x/p": port 8, path "x/p"),
  // which would be sent as a request target that is no path, to a port the URL does not name.
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
    return Errorf("parse \"{}\": invalid port \"{}\" after host", RedactURL(text), PortText(text));
  }
  for (char c : out.Host) {
    // Percent-decoding a name must not smuggle separators or control bytes into the Host line.
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == 0x7f) {
      return Errorf("parse \"{}\": invalid host", RedactURL(text));
    }
  }

  if (u.has_port()) {
    std::string_view digits = u.port();
    if (digits.empty()) return Errorf("parse \"{}\": missing port after \":\"", RedactURL(text));
    unsigned long port = 0;
    for (char c : digits) {
      port = port * 10 + static_cast<unsigned long>(c - '0');  // the grammar allows digits only
      if (port > 65535) break;
    }
    if (port == 0 || port > 65535) {
      return Errorf("parse \"{}\": invalid port \"{}\"", RedactURL(text), digits);
    }
    out.Port = static_cast<std::uint16_t>(port);
  } else {
    out.Port = out.TLS ? 443 : 80;
  }

  out.HostHeader = std::string(u.encoded_host());
  if (u.has_port()) out.HostHeader += ":" + std::string(u.port());

  out.Target = std::string(u.encoded_path());
  if (out.Target.empty()) out.Target = "/";
  if (u.has_query()) out.Target += "?" + std::string(u.encoded_query());
  return out;
}

std::string RedactURL(std::string_view url) {
  url = url.substr(0, url.find('#'));
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1);
  bool first = true;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!first) out += '&';
    first = false;
    const auto eq = pair.find('=');
    out += pair.substr(0, eq);
    if (eq != std::string_view::npos) out += "=REDACTED";
  }
  return out;
}

}  // namespace quorvex::common::http
