/*
 * Names, prints and merges configuration values. KindName and ToText switch on kind(), which is
 * the index of the alternative the variant holds, so the Kind enumerators must stay in the same
 * order as the variant's types. ToText and mergeMapValues recurse through nested values.
 */
#include "common/config/value.hpp"

#include "common/config/scalar_text.hpp"

namespace quorvex::common::config {

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Duration:
      return "duration";
    case Value::Kind::List:
      return "list";
    case Value::Kind::Map:
      return "map";
  }
  return "null";
}

// Each case dereferences If<T>() untested because kind() has already fixed the held type. Strings
// are not quoted. The map {a: [1, 2], b: null} prints as "map[a:[1 2] b:<nil>]".
std::string ToText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "<nil>";
    case Value::Kind::Bool:
      return *v.If<bool>() ? "true" : "false";
    case Value::Kind::Int:
      return std::to_string(*v.If<std::int64_t>());
    case Value::Kind::Float:
      return FormatFloat(*v.If<double>());
    case Value::Kind::String:
      return *v.If<std::string>();
    case Value::Kind::Duration:
      return FormatDuration(*v.If<Nanos>());
    case Value::Kind::List: {
      std::string out = "[";
      for (const auto& item : *v.If<Value::List>()) {
        if (out.size() > 1) out += ' ';
        out += ToText(item);
      }
      return out + "]";
    }
    case Value::Kind::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : *v.If<Value::Map>()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        out += ToText(item);
      }
      return out + "]";
    }
  }
  return {};
}

void mergeMapValues(Value::Map& target, const Value::Map& source) {
  for (const auto& [key, value] : source) {
    auto it = target.find(key);
    // Merging {server: {port: 90}} into {server: {host: a, port: 80}} keeps host and sets port to
    // 90. A list, scalar or null in the source replaces a whole subtree of the target.
    if (it != target.end() && it->second.IsMap() && value.IsMap()) {
      mergeMapValues(*it->second.If<Value::Map>(), *value.If<Value::Map>());
    } else {
      target[key] = value;
    }
  }
}

}  // namespace quorvex::common::config
