#include "common/json/json.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "common/utils/utf8.hpp"

namespace quorvex::common::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendEscapedU(out, c);
          break;
      }
      start = ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      AppendEscapedU(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    // JSON has no such numbers; null is the only faithful text.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Shortest round-trip text; exponent form only for very small or very large magnitudes.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // Normalise "e-07" to "e-07"'s shortest exponent form "e-7".
    std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
    auto e = t.find('e');
    std::string mant(t.substr(0, e));
    std::string_view exp = t.substr(e + 1);
    char sign = exp[0];
    exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out += mant;
    out += 'e';
    out += sign;
    out += exp;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Numbers, strings, booleans and null: kept out of the recursion, so that each level of
// `AppendValue` costs a small stack frame.
[[gnu::noinline]] void AppendScalar(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      break;
    default:
      break;
  }
}

void AppendValue(std::string& out, const boost::json::value& v);

void AppendObject(std::string& out, const boost::json::object& obj) {
  out += '{';
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it != obj.begin()) out += ',';
    AppendString(out, it->key());
    out += ':';
    AppendValue(out, it->value());
  }
  out += '}';
}

void AppendValue(std::string& out, const boost::json::value& v) {
  if (const auto* arr = v.if_array()) {
    out += '[';
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (i) out += ',';
      AppendValue(out, (*arr)[i]);
    }
    out += ']';
    return;
  }
  if (const auto* obj = v.if_object()) {
    AppendObject(out, *obj);
    return;
  }
  AppendScalar(out, v);
}

}  // namespace

void MarshalTo(const boost::json::value& v, std::string& out) {
  AppendValue(out, v);
}

void MarshalTo(const boost::json::object& o, std::string& out) {
  AppendObject(out, o);
}

void MarshalStringTo(std::string_view s, std::string& out) {
  AppendString(out, s);
}

std::string Marshal(const boost::json::value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string Encode(const boost::json::value& v) {
  std::string out = Marshal(v);
  out += '\n';
  return out;
}

namespace {

// The library's reader (Boost.JSON 1.81) takes some decimal texts a few units in the last place
// off the nearest double ("1.8222222222222222e+112" is one), so a number passed on would change.
// `ReReadDoubles` reads the text of every double again with `std::from_chars`, which rounds
// correctly. The value's nodes in document order pair with the text's tokens in document order,
// unless duplicate keys dropped members: then the counts differ and the library's reading stays.
// Both walks keep their own stack, as a value may nest `kMaxDepth` deep.

struct Tally {
  size_t tokens = 0;  // values and member names
  size_t doubles = 0;
};

Tally CountNodes(const boost::json::value& root) {
  Tally t;
  // Kept between calls: most texts have no double, and this walk should cost them no allocation.
  thread_local std::vector<const boost::json::value*> stack;
  stack.assign(1, &root);
  while (!stack.empty()) {
    const auto* v = stack.back();
    stack.pop_back();
    ++t.tokens;
    if (v->is_double()) {
      ++t.doubles;
    } else if (const auto* arr = v->if_array()) {
      for (const auto& e : *arr) stack.push_back(&e);
    } else if (const auto* obj = v->if_object()) {
      t.tokens += obj->size();
      for (const auto& m : *obj) stack.push_back(&m.value());
    }
  }
  return t;
}

bool IsNumberStart(char c) {
  return c == '-' || (c >= '0' && c <= '9');
}

bool IsNumberChar(char c) {
  return IsNumberStart(c) || c == '.' || c == 'e' || c == 'E' || c == '+';
}

// The texts of the numbers of a valid JSON text, in order, and the count of its tokens (values
// and member names). `numbers` points into `text`.
void NumberTexts(std::string_view text, std::vector<std::string_view>& numbers, size_t& tokens) {
  numbers.clear();
  tokens = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      ++tokens;
      for (++i; text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
    } else if (IsNumberStart(c)) {
      ++tokens;
      size_t start = i;
      while (i < text.size() && IsNumberChar(text[i])) ++i;
      numbers.push_back(text.substr(start, i - start));
    } else {
      if (c == '{' || c == '[' || c == 't' || c == 'f' || c == 'n') ++tokens;
      // Literals: skip the rest of the word, so that the 'e' of "true" is not taken for a number.
      if (c == 't' || c == 'f' || c == 'n')
        while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
      else
        ++i;
    }
  }
}

void ReReadDoubles(std::string_view text, boost::json::value& root) {
  auto tally = CountNodes(root);
  if (tally.doubles == 0) return;
  thread_local std::vector<std::string_view> numbers;
  size_t tokens = 0;
  NumberTexts(text, numbers, tokens);
  if (tokens != tally.tokens) return;
  size_t next = 0;
  thread_local std::vector<boost::json::value*> stack;
  stack.assign(1, &root);
  while (!stack.empty()) {
    auto* v = stack.back();
    stack.pop_back();
    if (auto* arr = v->if_array()) {
      for (auto it = arr->rbegin(); it != arr->rend(); ++it) stack.push_back(&*it);
    } else if (auto* obj = v->if_object()) {
      for (auto it = obj->end(); it != obj->begin();) stack.push_back(&(--it)->value());
    } else if (v->is_number()) {
      if (next == numbers.size()) return;
      auto token = numbers[next++];
      if (!v->is_double()) continue;
      double exact = 0;
      auto [end, err] = std::from_chars(token.data(), token.data() + token.size(), exact);
      // Out of range keeps the library's infinity or zero.
      if (err == std::errc() && end == token.data() + token.size()) *v = exact;
    }
  }
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  auto v = boost::json::parse(text, ec, {}, options);
  if (ec) return NewError(ec.message());
  ReReadDoubles(text, v);
  return v;
}

namespace {

// Kept out of the recursion, so that each level of `SortKeys` costs a small stack frame.
[[gnu::noinline]] void SortMembers(boost::json::object& obj) {
  bool sorted = std::is_sorted(obj.begin(), obj.end(),
                               [](const auto& a, const auto& b) { return a.key() < b.key(); });
  if (sorted) return;
  std::vector<boost::json::key_value_pair*> order;
  order.reserve(obj.size());
  for (auto& m : obj) order.push_back(&m);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  boost::json::object out(obj.storage());
  out.reserve(obj.size());
  for (auto* m : order) out.emplace(m->key(), std::move(m->value()));
  obj = std::move(out);
}

}  // namespace

void SortKeys(boost::json::value& v) {
  if (auto* arr = v.if_array()) {
    for (auto& e : *arr) SortKeys(e);
    return;
  }
  auto* obj = v.if_object();
  if (!obj) return;
  for (auto& m : *obj) SortKeys(m.value());
  SortMembers(*obj);
}

Result<boost::json::value> ParseGeneric(std::string_view text) {
  auto r = Parse(text);
  if (r) SortKeys(*r);
  return r;
}

}  // namespace quorvex::common::json
