// Vault settings.
#pragma once

#include <string>

#include "common/utils/duration.hpp"

namespace quorvex::common::vault {

struct SecretEngineConfig {
  std::string Type;  // carried, not interpreted
  int Version = 0;   // 2 selects the key/value version 2 layout
  std::string Path;  // the engine's mount path
};

struct Config {
  std::string Address;
  std::string Namespace;
  Nanos Timeout{0};
  int MaxRetries = 0;
  bool TLSInsecure = false;
  std::string JWTRole;
  SecretEngineConfig SecretEngine;
};

}  // namespace quorvex::common::vault
