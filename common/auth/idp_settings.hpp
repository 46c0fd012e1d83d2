// The identity provider's settings as the configuration gives them.
#pragma once

#include <string_view>

#include "common/auth/idp.hpp"
#include "common/config/config.hpp"

namespace quorvex::common::auth {

// auth.* as identity-provider settings (auth.provider is the name): key cache lifetime 1h;
// IsDebug is on unless `environment` is "production".
IDP IDPSettingsFrom(const config::Config& cfg);

}  // namespace quorvex::common::auth
