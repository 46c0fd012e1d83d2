/*
 * Copies the auth.* configuration into a settings record, which NewAuthProvider can turn into a
 * validator. Settings not read here, such as KeyRefetchInterval, keep their in-class defaults.
 */
#include "common/auth/idp_settings.hpp"

#include "common/config/defaults.hpp"

namespace quorvex::common::auth {

using namespace std::chrono_literals;
using config::Default;
using config::IsDebugEnvironment;
using config::ValueOrZero;

IDP IDPSettingsFrom(const config::Config& cfg) {
  IDP idp;
  idp.Name = ValueOrZero(cfg.String("auth.provider"));
  idp.Issuer = ValueOrZero(cfg.String("auth.issuer"));
  idp.Audience = ValueOrZero(cfg.StringSlice("auth.audience"));
  idp.CacheTTL = ValueOrZero(cfg.Duration("auth.cache_ttl"));
  idp.ServerURL = ValueOrZero(cfg.String("auth.server_url"));
  idp.ClientID = ValueOrZero(cfg.String("auth.client_id"));
  idp.ClientSecret = ValueOrZero(cfg.String("auth.client_secret"));
  idp.IsDebug = IsDebugEnvironment(cfg);
  // Read only when set, so that an absent key keeps the default while an explicit 0 turns the
  // token cache off. Negative sizes become 0 before the cast, which would otherwise make them
  // huge.
  if (cfg.IsSet("auth.token_cache_size")) {
    idp.TokenCacheSize = static_cast<std::size_t>(
        std::max<std::int64_t>(0, ValueOrZero(cfg.Int("auth.token_cache_size"))));
  }
  if (cfg.IsSet("auth.token_cache_ttl")) {
    idp.TokenCacheTTL = ValueOrZero(cfg.Duration("auth.token_cache_ttl"));
  }

  Default(idp.CacheTTL, Nanos(1h));
  return idp;
}

}  // namespace quorvex::common::auth
