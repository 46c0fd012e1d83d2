#include "proxy/model/uri_template.hpp"

#include <vector>

namespace quorvex::proxy::model {

namespace {

bool IsReserved(char c) {
  switch (c) {
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsVarChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// varname = varchar *( ["."] varchar ), varchar = ALPHA / DIGIT / "_" / pct-encoded.
bool IsVarName(std::string_view name) {
  bool afterDot = true;  // a name neither starts nor ends with a dot, nor holds two in a row
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      if (afterDot) return false;
      afterDot = true;
      continue;
    }
    if (c == '%') {
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) return false;
      i += 2;
    } else if (!IsVarChar(c)) {
      return false;
    }
    afterDot = false;
  }
  return !afterDot;
}

}  // namespace

bool MatchesURITemplate(std::string_view uriTemplate, std::string_view uri) {
  // The positions of `uri` that the template read so far can end at. A variable may take any
  // run of unreserved characters, so several positions can be open at once; one sweep per part
  // of the template keeps the whole match linear in the URI's length per part.
  const std::size_t n = uri.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  std::size_t at = 0;
  while (at < uriTemplate.size()) {
    std::fill(next.begin(), next.end(), 0);
    if (uriTemplate[at] == '{') {
      const auto close = uriTemplate.find('}', at);
      if (close == std::string_view::npos) return false;
      if (!IsVarName(uriTemplate.substr(at + 1, close - at - 1))) return false;
      bool open = false;
      for (std::size_t q = 0; q <= n; ++q) {
        if (reach[q]) open = true;
        next[q] = open;
        if (q < n && IsReserved(uri[q])) open = false;
      }
      at = close + 1;
    } else {
      auto end = uriTemplate.find_first_of("{}", at);
      if (end == std::string_view::npos) {
        end = uriTemplate.size();
      } else if (uriTemplate[end] == '}') {
        return false;  // a closing brace without its opening one
      }
      const auto literal = uriTemplate.substr(at, end - at);
      bool any = false;
      for (std::size_t p = 0; p + literal.size() <= n; ++p) {
        if (reach[p] && uri.compare(p, literal.size(), literal) == 0) {
          next[p + literal.size()] = 1;
          any = true;
        }
      }
      if (!any) return false;
      at = end;
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

}  // namespace quorvex::proxy::model
