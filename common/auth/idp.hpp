// Identity-provider settings.
#pragma once

#include <string>
#include <vector>

#include "common/utils/duration.hpp"

namespace quorvex::common::auth {

struct IDP {
  std::string Name;
  std::string Issuer;
  std::vector<std::string> Audience;
  Nanos CacheTTL{0};
  std::string ServerURL;
  std::string ClientID;
  std::string ClientSecret;
  bool IsDebug = false;
};

}  // namespace quorvex::common::auth
