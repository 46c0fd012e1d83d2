/*
 * Builds the Vault settings in two passes, first reading the configuration keys into plain fields
 * and then filling in defaults.
 */
#include "common/vault/vault_settings.hpp"

#include "common/config/defaults.hpp"

namespace quorvex::common::vault {

using config::Default;
using config::ValueOrZero;
using namespace std::chrono_literals;

Config SettingsFrom(const config::Config& cfg) {
  Config v;
  v.Address = ValueOrZero(cfg.String("vault.address"));
  v.Namespace = ValueOrZero(cfg.String("vault.namespace"));
  v.JWTRole = ValueOrZero(cfg.String("vault.jwt_role"));
  v.Timeout = ValueOrZero(cfg.Duration("vault.timeout"));
  v.MaxRetries = ValueOrZero(cfg.Int("vault.max_retries"));
  v.TLSInsecure = ValueOrZero(cfg.Bool("vault.tls_insecure"));
  v.SecretEngine.Type = ValueOrZero(cfg.String("vault.secret_engine.type"));
  v.SecretEngine.Version = ValueOrZero(cfg.Int("vault.secret_engine.version"));
  v.SecretEngine.Path = ValueOrZero(cfg.String("vault.secret_engine.path"));

  // Defaults must follow the reads, which assign unconditionally. Default gets only the field, so
  // a configured vault.max_retries of 0 looks the same as a missing one.
  Default(v.Timeout, Nanos(30s));
  Default(v.MaxRetries, 3);
  Default(v.SecretEngine.Type, "kv");
  Default(v.SecretEngine.Version, 2);
  Default(v.SecretEngine.Path, "secret");
  return v;
}

}  // namespace quorvex::common::vault
