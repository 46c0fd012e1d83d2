// The Vault client's settings as the configuration gives them.
#pragma once

#include <string_view>

#include "common/config/config.hpp"
#include "common/vault/vault_config.hpp"

namespace quorvex::common::vault {

// vault.*: timeout 30s, 3 retries, secret engine "kv" version 2 at "secret".
Config SettingsFrom(const config::Config& cfg);

}  // namespace quorvex::common::vault
