// The identity provider's settings as the configuration gives them (here rather than in
// common/auth: the HTTP server's settings beside it depend on the middleware, which depends on
// common/auth).
#pragma once

#include <string_view>

#include "common/auth/idp.hpp"
#include "common/config/config.hpp"

namespace quorvex::common::config {

// auth.* as identity-provider settings (auth.provider is the name): key cache lifetime 1h;
// IsDebug is on unless `environment` is "production".
auth::IDP IDPConfig(const Config& cfg);

}  // namespace quorvex::common::config
