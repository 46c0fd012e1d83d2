// The values a configuration store holds: what a file, the environment or a caller put under a
// key, keeping the type its source gave it (YAML and JSON scalars as typed there, environment
// text typed by the environment source's rules, durations only from the environment).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/utils/duration.hpp"

namespace quorvex::common::config {

class Value {
 public:
  using List = std::vector<Value>;
  // Keys of maps that came from a file or the environment are lower case.
  using Map = std::map<std::string, Value>;
  enum class Kind { Null, Bool, Int, Float, String, Duration, List, Map };

  Value() = default;
  Value(bool v) : v_(v) {}                      // NOLINT: implicit by design
  Value(int v) : v_(std::int64_t{v}) {}         // NOLINT
  Value(std::int64_t v) : v_(v) {}              // NOLINT
  Value(double v) : v_(v) {}                    // NOLINT
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT
  Value(std::string v) : v_(std::move(v)) {}    // NOLINT
  Value(Nanos v) : v_(v) {}                     // NOLINT
  Value(List v) : v_(std::move(v)) {}           // NOLINT
  Value(Map v) : v_(std::move(v)) {}            // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsMap() const { return kind() == Kind::Map; }

  // The held value when it has type T (bool, std::int64_t, double, std::string, Nanos, List,
  // Map), else null.
  template <class T>
  const T* If() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* If() {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Nanos, List, Map> v_;
};

// "null", "bool", "int", "float", "string", "duration", "list", "map".
const char* KindName(Value::Kind kind);

// The default text form of a value: strings as they are, "true"/"false", decimal integers,
// floats in their shortest form ("1.5", "1e+06"), durations as "30s", lists as "[a b]", maps as
// "map[k:v]" with sorted keys, "<nil>" for null.
std::string ToText(const Value& v);

// Merges `source` into `target`: where both sides hold a map the maps are merged recursively,
// everywhere else the value from `source` replaces the one in `target`.
void mergeMapValues(Value::Map& target, const Value::Map& source);

}  // namespace quorvex::common::config
