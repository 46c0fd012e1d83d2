/*
 * Splits a request target into a decoded path and a raw query, and looks up single query values on
 * demand. Both rest on `PercentDecode`, which works in one pass and gives up at the first
 * malformed escape. The query stays encoded until `QueryValue` has cut it into pairs, so an
 * escaped "&" or "=" remains part of its name or value.
 */
#include "common/http/request.hpp"

namespace quorvex::common::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the input: for "a%4", i is 1 and 3 >= 3 fails the decode.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Both outputs are left untouched when this returns false, because the path is decoded before
// either is assigned.
bool ParseTarget(std::string_view target, std::string& path, std::string& raw_query) {
  if (target.empty()) return false;
  if (target == "*") {
    path = "*";
    raw_query.clear();
    return true;
  }
  std::string_view rest = target;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    auto scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest.remove_prefix(scheme_end + 3);
    auto path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
    if (rest.front() == '?') {
      raw_query.assign(rest.substr(1));
      path = "/";
      return true;
    }
  }
  // The split comes before decoding, so "/a%3Fb" is the path "/a?b" with no query.
  auto q = rest.find('?');
  auto encoded_path = rest.substr(0, q);
  auto decoded = PercentDecode(encoded_path, false);
  if (!decoded) return false;
  path = std::move(*decoded);
  if (q == std::string_view::npos) {
    raw_query.clear();
  } else {
    raw_query.assign(rest.substr(q + 1));
  }
  return true;
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    auto amp = raw_query.find('&');
    auto pair = raw_query.substr(0, amp);
    // Advanced before the checks below, so each `continue` moves on to the next pair.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto name = PercentDecode(pair.substr(0, eq), true);
    if (!name || *name != key) continue;
    auto value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace quorvex::common::http
