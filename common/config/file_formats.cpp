/*
 * Converts the text of YAML, JSON and env-style files into the configuration's own values.
 * ParseYAML and ParseJSON let a library build a tree, require a mapping at its root and convert it
 * recursively, so callers get a plain map whichever format was read. YAML scalars arrive as text
 * and are typed here, while JSON values already carry their type. ParseEnvLines yields untyped
 * name and value pairs, and LowerKeys prepares a map for lookups that ignore case.
 */
#include "common/config/file_formats.hpp"

#include <yaml-cpp/yaml.h>

#include <boost/json/parse.hpp>
#include <cctype>
#include <limits>

#include "common/config/scalar_text.hpp"
#include "common/utils/strings.hpp"

namespace quorvex::common::config {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeYAMLFloat(std::string_view s) {
  // Walks the pattern with one index and no backtracking: "1.", ".5" and "1e5" match, while "."
  // and "1e" lack a required digit.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i == s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    if (i == s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  // The whole text must be used up, so "1.2.3" is not a float.
  return i == s.size();
}

// Types an unquoted scalar by its spelling, trying the fixed words before the numbers. Text that
// fits nothing stays a string, so a typing failure is not an error.
Value ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return {};
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return kInf;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -kInf;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (IsDigit(s[0]) || s[0] == '+' || s[0] == '-') {
    std::string plain;
    for (char c : s) {
      // Underscores may group digits, so "1_000" reads as 1000. The original text is kept in s and
      // returned unchanged when no number comes out.
      if (c != '_') plain += c;
    }
    if (auto i = ParsePrefixedInt(plain)) return *i;
    // Reached when the signed parse fails. An integer beyond the signed 64-bit range is kept as a
    // double, which cannot hold every such number exactly.
    if (auto u = ParsePrefixedUint(plain)) return static_cast<double>(*u);
    if (LooksLikeYAMLFloat(plain)) {
      if (auto f = ParseFloat(plain)) return *f;
    }
    return s;
  }
  if (s[0] == '.') {
    if (auto f = ParseFloat(s)) return *f;
  }
  return s;
}

Result<Value> FromYAML(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar:
      // yaml-cpp tags plain scalars "?" and quoted or block scalars "!".
      if (node.Tag() == "?") return ResolvePlainScalar(node.Scalar());
      // A quoted "8080" therefore stays a string, while a plain 8080 becomes an integer.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return Value(node.Scalar());
      // Scalars with another tag are typed by their text as well: !!int "5" gives the integer 5.
      return ResolvePlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      Value::List list;
      for (const auto& item : node) {
        auto v = FromYAML(item);
        // An error at any depth ends the whole conversion; no partial map is returned.
        if (!v.ok()) return v.error();
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case YAML::NodeType::Map: {
      Value::Map map;
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) return NewError("yaml: mapping keys must be scalars");
        auto v = FromYAML(entry.second);
        if (!v.ok()) return v.error();
        // The key is used as its text without typing, so the key 8080 is stored as "8080".
        map[entry.first.Scalar()] = std::move(*v);
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

Value FromJSON(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      // Boost.JSON's parser picks this kind for integers too large for int64, such as
      // 9223372036854775808. As a double they may lose their low digits.
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::array: {
      Value::List list;
      for (const auto& item : v.get_array()) list.push_back(FromJSON(item));
      return list;
    }
    case boost::json::kind::object: {
      Value::Map map;
      for (const auto& m : v.get_object()) map[std::string(m.key())] = FromJSON(m.value());
      return map;
    }
  }
  return {};
}

}  // namespace

Result<Value::Map> ParseYAML(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // An exception without a position has a null mark, whose line and column would mean nothing in
    // the message.
    if (e.mark.is_null()) return Errorf("yaml: {}", e.msg);
    // yaml-cpp counts lines and columns from 0, the message from 1.
    return Errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  }
  // An empty document counts as no settings, whereas ParseJSON reports empty text as an error.
  if (root.IsNull() || !root.IsDefined()) return Value::Map{};
  if (!root.IsMap()) return NewError("yaml: the document is not a mapping");
  auto v = FromYAML(root);
  if (!v.ok()) return v.error();
  return std::move(*v->If<Value::Map>());
}

Result<Value::Map> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return Errorf("json: {}", ec.message());
  if (!v.is_object()) return NewError("json: the document is not an object");
  // The converted value is a temporary that lives to the end of this statement, so its map is
  // moved out in time. The object check above guarantees that there is a map.
  return std::move(*FromJSON(v).If<Value::Map>());
}

// Reads NAME=value lines, skipping blank lines, comments and lines without "=". Repeated names are
// all kept, in file order.
std::vector<std::pair<std::string, std::string>> ParseEnvLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = utils::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first "=", so A=b=c gives the value "b=c".
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = utils::TrimSpace(line.substr(0, eq));
    std::string_view value = utils::TrimSpace(line.substr(eq + 1));
    // The length test keeps a lone quote from matching itself as both ends. One pair is removed,
    // and spaces inside it survive: " a " keeps both.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

// Keys that differ only in case fall together, and the one visited last wins. Maps inside lists
// are copied with their keys unchanged.
Value::Map LowerKeys(const Value::Map& m) {
  Value::Map out;
  for (const auto& [k, v] : m) {
    out[utils::ToLowerASCII(k)] = v.IsMap() ? Value(LowerKeys(*v.If<Value::Map>())) : v;
  }
  return out;
}

}  // namespace quorvex::common::config
