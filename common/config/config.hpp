// The configuration store shared by the platform's services.
//
// A store is filled once at start from sources (a file, the environment) registered in order and
// loaded together by `Load`; it is then read through typed getters by dotted, case-insensitive
// keys ("server.port"). A key that no layer sets reads as the zero value with the error
// "configuration key not found: <key>".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/value.hpp"
#include "common/errors/error.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::config {

// A provider of configuration values.
class Source {
 public:
  virtual ~Source() = default;
  // Adds the source's values to `target`.
  virtual Error Load(Value::Map& target) = 0;
};

// A check of one key's value, run by `Load` and `Validate`.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual std::string Description() const = 0;
  virtual Error Validate(const Value& value) const = 0;
};

// The store interface.
class Config {
 public:
  virtual ~Config() = default;

  // The value under `key`; nullopt when no layer sets it.
  virtual std::optional<Value> Get(std::string_view key) const = 0;
  // Non-string values in their default text form.
  virtual Result<std::string> String(std::string_view key) const = 0;
  virtual Result<int> Int(std::string_view key) const = 0;
  virtual Result<std::int64_t> Int64(std::string_view key) const = 0;
  virtual Result<double> Float64(std::string_view key) const = 0;
  virtual Result<bool> Bool(std::string_view key) const = 0;
  // A bare number counts nanoseconds.
  virtual Result<Nanos> Duration(std::string_view key) const = 0;
  // A single string is split at white space.
  virtual Result<std::vector<std::string>> StringSlice(std::string_view key) const = 0;
  virtual Result<Value::Map> StringMap(std::string_view key) const = 0;
  virtual bool IsSet(std::string_view key) const = 0;

  // Loads every registered source in registration order, then runs the validators.
  virtual Error Load() = 0;
  virtual void RegisterSource(std::shared_ptr<Source> source) = 0;
  // Runs the validators over the loaded values.
  virtual Error Validate() const = 0;
};

// The getter's value, or the zero value when the key is unset or unreadable.
template <class T>
T ValueOrZero(Result<T> r) {
  return r.ok() ? std::move(*r) : T{};
}

}  // namespace quorvex::common::config
