// What the settings readers of the components share: filling a field left at zero or empty with
// its built-in default, and whether the deployment is a debugging one.
#pragma once

#include <string>
#include <string_view>

#include "common/config/config.hpp"

namespace quorvex::common::config {

template <class T>
void Default(T& field, const T& value) {
  if (field == T{}) field = value;
}

inline void Default(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

// Debugging is on unless the top-level `environment` is "production".
inline bool IsDebugEnvironment(const Config& cfg) {
  return ValueOrZero(cfg.String("environment")) != "production";
}

}  // namespace quorvex::common::config
