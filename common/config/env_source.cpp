/*
 * Turns environment variables into nested, typed configuration values. Load walks the process
 * environment, derives a dotted key from each variable with the prefix, has TypeValue guess a type
 * from the text and lets SetPath store the result in the target. Variables are applied in the
 * order the environment lists them, so a later one overwrites an earlier one with the same key.
 */
#include "common/config/env_source.hpp"

#include <cctype>
#include <vector>

#include "common/config/scalar_text.hpp"
#include "common/utils/strings.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace quorvex::common::config {
namespace {

// Classifies all parts before choosing the list's type: "1, 2.5" gives the floats 1.0 and 2.5,
// "1,,2" the integers 1 and 2, and "a,,b" three strings, the middle one empty.
Value TypeList(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto comma = text.find(',');
    parts.push_back(utils::TrimSpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  bool anyString = false, anyFloat = false;
  Value::List numbers;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (auto i = ParseDecimalInt(part)) {
      numbers.emplace_back(*i);
    } else if (auto f = ParseFloat(part)) {
      numbers.emplace_back(*f);
      anyFloat = true;
    } else {
      anyString = true;
    }
  }
  if (anyString) {
    Value::List strings;
    // Built from the parts again, since the numbers have lost the empty parts and the original
    // spelling.
    for (auto part : parts) strings.emplace_back(std::string(part));
    return strings;
  }
  if (anyFloat) {
    for (auto& n : numbers) {
      if (auto* i = n.If<std::int64_t>()) n = static_cast<double>(*i);
    }
  }
  return numbers;
}

Value TypeValue(std::string_view text) {
  if (text.empty()) return std::string();
  // Tested ahead of the integers, so a lone "1" or "0" becomes a boolean, while "2" becomes an
  // integer.
  if (text == "true" || text == "yes" || text == "1") return true;
  if (text == "false" || text == "no" || text == "0") return false;
  if (text.find(',') != std::string_view::npos) return TypeList(text);
  if (auto i = ParseDecimalInt(text)) return *i;
  if (auto f = ParseFloat(text)) return *f;
  if (auto d = ParseDuration(text)) return *d;
  return std::string(text);
}

void SetPath(Value::Map& target, std::string_view key, Value value) {
  Value::Map* m = &target;
  while (true) {
    auto dot = key.find('.');
    if (dot == std::string_view::npos) break;
    // The subscript creates a missing level, which the next line then makes a map.
    Value& next = (*m)[std::string(key.substr(0, dot))];
    if (!next.IsMap()) next = Value::Map{};
    m = next.If<Value::Map>();
    key.remove_prefix(dot + 1);
  }
  (*m)[std::string(key)] = std::move(value);
}

}  // namespace

std::shared_ptr<EnvSource> NewEnvSource(std::string_view prefix,
                                        std::map<std::string, std::string> mapping) {
  return std::make_shared<EnvSource>(std::string(prefix), std::move(mapping));
}

Error EnvSource::Load(Value::Map& target) {
  std::map<std::string, std::string, std::less<>> keyByVariable;
  for (const auto& [key, variable] : mapping_) keyByVariable[variable] = key;

  // The environment pointer itself may be null, for instance after clearenv().
  for (char** env = environ; env && *env; ++env) {
    std::string_view entry(*env);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (!name.starts_with(prefix_)) continue;

    std::string key;
    // A mapped variable is looked up by its full name, and it has passed the prefix test above
    // like the others.
    if (auto it = keyByVariable.find(name); it != keyByVariable.end()) {
      key = utils::ToLowerASCII(it->second);
    } else {
      // The prefix should include its trailing delimiter: with "MCP" instead of "MCP_", MCP_PORT
      // would give ".port".
      std::string_view rest = name.substr(prefix_.size());
      while (true) {
        auto d = rest.find(delimiter_);
        key += utils::ToLowerASCII(rest.substr(0, d));
        if (d == std::string_view::npos) break;
        key += '.';
        rest.remove_prefix(d + delimiter_.size());
      }
    }
    // A variable named exactly like the prefix leaves nothing to store under.
    if (key.empty()) continue;
    SetPath(target, key, TypeValue(entry.substr(eq + 1)));
  }
  return {};
}

}  // namespace quorvex::common::config
