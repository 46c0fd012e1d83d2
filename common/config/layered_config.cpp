/*
 * Answers typed lookups from a tree of values, falling back to environment variables read at the
 * moment of the lookup. Load applies the registered sources in order to that tree and then runs
 * the validators; each getter takes a copy of the value through find and converts it with one of
 * the helpers at the top. The public methods take the lock, shared for reading and exclusive for
 * changes, and the private ones rely on the caller holding it, since the mutex is not recursive.
 * Keys are lower-cased on the way in and on lookup, which is what makes them case-insensitive.
 */
#include "common/config/layered_config.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "common/config/env_source.hpp"
#include "common/config/file_formats.hpp"
#include "common/config/file_source.hpp"
#include "common/config/scalar_text.hpp"
#include "common/utils/strings.hpp"

namespace quorvex::common::config {
namespace {

// The parts are views into `key`, whose text must outlive them. There is at least one part even
// for an empty key, so a caller may use back() unchecked; "a..b" yields an empty middle part.
std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = key.find('.');
    parts.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) break;
    key.remove_prefix(dot + 1);
  }
  return parts;
}

Error CannotConvert(std::string_view key, const Value& v, std::string_view to) {
  return Errorf("configuration key {}: cannot convert {} value to {}", key, KindName(v.kind()), to);
}

std::optional<std::int64_t> ToInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return *v.If<bool>() ? 1 : 0;
    case Value::Kind::Int:
      return *v.If<std::int64_t>();
    case Value::Kind::Float: {
      double f = *v.If<double>();
      // Truncates toward zero; NaN and values beyond 64 bits do not convert.
      if (!(f > -9223372036854775808.0 && f < 9223372036854775808.0)) return std::nullopt;
      return static_cast<std::int64_t>(f);
    }
    // A whole number written with zero decimals is accepted, as "8080.00" is cut to "8080", but
    // "1.5" fails instead of being truncated as a float value would be. A leading zero means
    // octal: "010" reads as 8.
    case Value::Kind::String:
      return ParsePrefixedInt(TrimZeroDecimal(*v.If<std::string>()));
    case Value::Kind::Duration:
      return v.If<Nanos>()->count();
    default:
      return std::nullopt;
  }
}

std::optional<double> ToFloat64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return *v.If<bool>() ? 1.0 : 0.0;
    case Value::Kind::Int:
      return static_cast<double>(*v.If<std::int64_t>());
    case Value::Kind::Float:
      return *v.If<double>();
    case Value::Kind::String:
      return ParseFloat(*v.If<std::string>());
    case Value::Kind::Duration:
      return static_cast<double>(v.If<Nanos>()->count());
    default:
      return std::nullopt;
  }
}

// Any nonzero number is true, so a float of 0.5 is true here although ToInt64 turns it into 0.
// Strings do not follow the number rule: "2" fails, because ParseBool knows only fixed spellings.
std::optional<bool> ToBool(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return *v.If<bool>();
    case Value::Kind::Int:
      return *v.If<std::int64_t>() != 0;
    case Value::Kind::Float:
      return *v.If<double>() != 0;
    case Value::Kind::String:
      return ParseBool(*v.If<std::string>());
    case Value::Kind::Duration:
      return v.If<Nanos>()->count() != 0;
    default:
      return std::nullopt;
  }
}

std::optional<Nanos> ToDuration(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Duration:
      return *v.If<Nanos>();
    case Value::Kind::Bool:
      return Nanos(*v.If<bool>() ? 1 : 0);
    case Value::Kind::Int:
      return Nanos(*v.If<std::int64_t>());
    case Value::Kind::Float: {
      double f = *v.If<double>();
      if (!(f > -9223372036854775808.0 && f < 9223372036854775808.0)) return std::nullopt;
      return Nanos(static_cast<std::int64_t>(f));
    }
    // "30s" is parsed as it stands, while "1500" has no unit letter and becomes "1500ns".
    case Value::Kind::String: {
      const auto& s = *v.If<std::string>();
      // Text without a unit counts nanoseconds.
      bool hasUnit =
          s.find_first_of("nsumh") != std::string::npos || s.find("\xC2\xB5") != std::string::npos;
      return ParseDuration(hasUnit ? s : s + "ns");
    }
    default:
      return std::nullopt;
  }
}

// Runs of white space count as one separator and never produce empty items: " a  b " gives "a" and
// "b", and blank text gives an empty list.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  while (true) {
    auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) break;
    s.remove_prefix(b);
    auto e = s.find_first_of(kSpace);
    out.emplace_back(s.substr(0, e));
    if (e == std::string_view::npos) break;
    s.remove_prefix(e);
  }
  return out;
}

// Every leaf (a value that is not a map) of `tree` with its dotted key.
void Leaves(const Value::Map& tree, const std::string& prefix,
            std::vector<std::pair<std::string, const Value*>>& out) {
  // Lists count as leaves and are kept whole. Nulls and empty maps add nothing, so a null in a
  // later file does not erase what an earlier source set. The pointers stored in `out` refer into
  // `tree` and are valid only while it lives unchanged.
  for (const auto& [k, v] : tree) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (v.IsMap()) {
      Leaves(*v.If<Value::Map>(), key, out);
    } else if (!v.IsNull()) {
      out.emplace_back(std::move(key), &v);
    }
  }
}

}  // namespace

std::shared_ptr<LayeredConfig> NewLayeredConfig() {
  return std::make_shared<LayeredConfig>();
}

// Walks the layer one key part at a time and returns a copy, which stays usable after the lock is
// released. The caller must hold mu_.
std::optional<Value> LayeredConfig::find(std::string_view key) const {
  std::string lower = utils::ToLowerASCII(key);
  auto path = SplitKey(lower);
  const Value::Map* m = &values_;
  for (size_t i = 0; i < path.size(); ++i) {
    auto it = m->find(std::string(path[i]));
    // A missing or null entry ends the walk but not the lookup: the environment is asked next. The
    // test for the last part comes before the map test, so that a whole section can be returned as
    // a value.
    if (it == m->end() || it->second.IsNull()) break;
    if (i + 1 == path.size()) return it->second;
    // With `server` set to 5, for instance, server.port is unset even if a variable for it exists.
    if (!it->second.IsMap()) return std::nullopt;  // a leaf shadows everything below it
    m = it->second.If<Value::Map>();
  }
  if (auto it = envBindings_.find(lower); it != envBindings_.end()) {
    for (const auto& variable : it->second) {
      const char* v = std::getenv(variable.c_str());
      if (v && *v) return Value(std::string(v));
    }
  }
  const char* v = std::getenv(envName(lower).c_str());
  if (v && *v) return Value(std::string(v));
  return std::nullopt;
}

std::string LayeredConfig::envName(std::string_view lowerKey) const {
  std::string name =
      envPrefix_.empty() ? std::string(lowerKey) : envPrefix_ + "_" + std::string(lowerKey);
  for (auto& c : name) {
    c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

// Needs mu_ held exclusively and a key already in lower case. Siblings along the path are kept,
// but whatever stood at the last part is replaced as a whole, so storing a map there does not
// merge it with the old one.
void LayeredConfig::set(std::string_view lowerKey, Value value) {
  auto path = SplitKey(lowerKey);
  Value::Map* m = &values_;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    Value& next = (*m)[std::string(path[i])];
    if (!next.IsMap()) next = Value::Map{};
    m = next.If<Value::Map>();
  }
  (*m)[std::string(path.back())] = std::move(value);
}

void LayeredConfig::Set(std::string_view key, Value value) {
  std::unique_lock lock(mu_);
  // find looks up lower-case names only, so a nested key left in mixed case could not be reached
  // by its dotted path.
  if (value.IsMap()) value = LowerKeys(*value.If<Value::Map>());
  set(utils::ToLowerASCII(key), std::move(value));
}

std::optional<Value> LayeredConfig::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  return find(key);
}

bool LayeredConfig::IsSet(std::string_view key) const {
  std::shared_lock lock(mu_);
  return find(key).has_value();
}

Result<std::string> LayeredConfig::String(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto v = find(key);
  if (!v) return Errorf("configuration key not found: {}", key);
  if (auto* s = v->If<std::string>()) return *s;
  return ToText(*v);
}

Result<std::int64_t> LayeredConfig::Int64(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto v = find(key);
  if (!v) return Errorf("configuration key not found: {}", key);
  auto n = ToInt64(*v);
  if (!n) return CannotConvert(key, *v, "int64");
  return *n;
}

Result<int> LayeredConfig::Int(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto v = find(key);
  if (!v) return Errorf("configuration key not found: {}", key);
  auto n = ToInt64(*v);
  // The range is checked before the cast, which would otherwise change the number silently: with a
  // 32-bit int, 3000000000 is readable through Int64 but is an error here.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return CannotConvert(key, *v, "int");
  }
  return static_cast<int>(*n);
}

Result<double> LayeredConfig::Float64(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto v = find(key);
  if (!v) return Errorf("configuration key not found: {}", key);
  auto f = ToFloat64(*v);
  if (!f) return CannotConvert(key, *v, "float64");
  return *f;
}

Result<bool> LayeredConfig::Bool(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto v = find(key);
  if (!v) return Errorf("configuration key not found: {}", key);
  auto b = ToBool(*v);
  if (!b) return CannotConvert(key, *v, "bool");
  return *b;
}

Result<Nanos> LayeredConfig::Duration(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto v = find(key);
  if (!v) return Errorf("configuration key not found: {}", key);
  auto d = ToDuration(*v);
  if (!d) return CannotConvert(key, *v, "duration");
  return *d;
}

Result<std::vector<std::string>> LayeredConfig::StringSlice(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto v = find(key);
  if (!v) return Errorf("configuration key not found: {}", key);
  if (auto* list = v->If<Value::List>()) {
    std::vector<std::string> out;
    for (const auto& item : *list) out.push_back(ToText(item));
    return out;
  }
  if (auto* s = v->If<std::string>()) return Fields(*s);
  if (v->IsMap()) return CannotConvert(key, *v, "string list");
  // A lone scalar, such as a number or a boolean, becomes a list of one item.
  return std::vector<std::string>{ToText(*v)};
}

Result<Value::Map> LayeredConfig::StringMap(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto v = find(key);
  if (!v) return Errorf("configuration key not found: {}", key);
  if (auto* m = v->If<Value::Map>()) return *m;
  if (auto* s = v->If<std::string>()) {
    // A map given as one piece of text (an environment variable) is JSON.
    auto parsed = ParseJSON(*s);
    // Keys of a map parsed from text keep their case, as LowerKeys is not applied. Text that fails
    // to parse falls through to the conversion error, which does not quote it.
    if (parsed.ok()) return std::move(*parsed);
  }
  return CannotConvert(key, *v, "map");
}

void LayeredConfig::RegisterSource(std::shared_ptr<Source> source) {
  // This only queues the source; its values appear with the next Load.
  std::unique_lock lock(mu_);
  sources.push_back(std::move(source));
}

void LayeredConfig::AddValidator(std::string_view key, std::shared_ptr<Validator> validator) {
  std::unique_lock lock(mu_);
  validators[utils::ToLowerASCII(key)].push_back(std::move(validator));
}

Error LayeredConfig::bindEnv(const std::string& key, const std::string& variable) {
  if (key.empty()) return NewError("missing key to bind to");
  // The assignment replaces any earlier binding of the key, so the last variable bound is the one
  // consulted.
  envBindings_[utils::ToLowerASCII(key)] = {variable};
  return {};
}

Error LayeredConfig::loadFile(const FileSource& source) {
  auto tree = source.ReadTree();
  if (!tree.ok()) return tree.error();
  std::vector<std::pair<std::string, const Value*>> leaves;
  // `leaves` points into `tree`, which therefore has to stay alive until the loop below has copied
  // each value. Setting leaf by leaf keeps sibling keys from earlier sources: a file with only
  // server.port leaves server.host alone.
  Leaves(*tree, "", leaves);
  for (const auto& [key, value] : leaves) set(key, *value);
  return {};
}

Error LayeredConfig::loadEnv(EnvSource& source) {
  // An empty prefix does not clear one set by an earlier environment source. The prefix and the
  // bindings stay in force after loading, because find uses them for keys the layer lacks.
  if (!source.prefix().empty()) envPrefix_ = source.prefix();
  for (const auto& [key, variable] : source.mapping()) {
    if (auto err = bindEnv(key, variable)) {
      return Errorf("failed to bind environment variable {} to {}: {}", variable, key, err);
    }
  }
  return loadOther(source);
}

Error LayeredConfig::loadOther(Source& source) {
  // The source fills a scratch map, so one that fails halfway leaves the layer untouched.
  Value::Map collected;
  if (auto err = source.Load(collected)) return err;
  // Section by section, merged key by key into what earlier sources set (see the header).
  mergeMapValues(values_, LowerKeys(collected));
  return {};
}

// Holds the exclusive lock throughout, so readers never see a half-applied load. The first failing
// source ends the loop, and what earlier ones set remains. Nothing is cleared at the start: a
// second call applies the sources over the existing values.
Error LayeredConfig::Load() {
  std::unique_lock lock(mu_);
  for (const auto& source : sources) {
    Error err;
    // The concrete type decides the route. A file goes through ReadTree, because its own Load
    // would store each "env" name under two spellings; an environment source must also hand over
    // its prefix and bindings.
    if (auto* file = dynamic_cast<const FileSource*>(source.get())) {
      err = loadFile(*file);
    } else if (auto* env = dynamic_cast<EnvSource*>(source.get())) {
      err = loadEnv(*env);
    } else {
      err = loadOther(*source);
    }
    if (err) return Errorf("failed to load from source: {}", err);
  }
  return runValidators();
}

Error LayeredConfig::Validate() const {
  std::shared_lock lock(mu_);
  return runValidators();
}

// Runs with mu_ held, so a validator must not call back into this store's locking methods. Keys
// are checked in sorted order, and the first failure ends the run.
Error LayeredConfig::runValidators() const {
  for (const auto& [key, list] : validators) {
    auto value = find(key);
    // Adding a validator makes its key mandatory, though a value found only in the environment
    // satisfies it.
    if (!value) return Errorf("configuration key not found during validation: {}", key);
    for (const auto& validator : list) {
      if (auto err = validator->Validate(*value)) {
        return Errorf("validation failed for key '{}': {}", key, err);
      }
    }
  }
  return {};
}

}  // namespace quorvex::common::config
