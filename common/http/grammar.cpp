/*
 * Checks characters, tokens and field values, searches comma-separated lists and tells which
 * statuses may have a body, all without allocating or keeping state.
 */
#include "common/http/grammar.hpp"

#include <algorithm>

#include "common/http/headers.hpp"

namespace quorvex::common::http {

bool IsTokenChar(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // `all_of` is true for an empty range, so emptiness is ruled out separately.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, byte 0xE9 would compare as -23 and be refused as a control byte;
    // unsigned it is 233 and passes.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    // Without a comma the count is npos, which takes the whole rest. "keep-alive, Upgrade" yields
    // "keep-alive", then " Upgrade", trimmed before comparing.
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return false;
}

bool BodyAllowed(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

}  // namespace quorvex::common::http
