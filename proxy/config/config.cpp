#include "proxy/config/config.hpp"

#include "common/config/loader.hpp"

namespace quorvex::proxy::config {

namespace {

using namespace std::chrono_literals;
using common::Nanos;
using common::config::ValueOrZero;

constexpr std::string_view kServiceName = "proxy";

}  // namespace

AuthConfig parseAuthConfig(const common::config::Config& cfg) {
  AuthConfig a;
  a.StrictAudienceValidation = ValueOrZero(cfg.Bool("auth.strict_audience_validation"));
  a.SupportedScopes = ValueOrZero(cfg.StringSlice("auth.supported_scopes"));
  a.RedirectURIs = ValueOrZero(cfg.StringSlice("auth.redirect_uris"));
  a.SessionTimeout = ValueOrZero(cfg.Duration("auth.session_timeout"));
  a.ResourceURL = ValueOrZero(cfg.String("auth.resource_url"));
  a.IDP = common::config::IDPConfig(cfg);
  return a;
}

common::Error validateConfig(const Config& cfg) {
  if (cfg.Auth.IDP.ClientID.empty()) return common::NewError("auth client id is required");
  if (cfg.Server.Port < 1 || cfg.Server.Port > 65535) {
    return common::Errorf("invalid server port: {}", cfg.Server.Port);
  }
  if (cfg.Redis.Address.empty() || cfg.Redis.Password.empty()) {
    return common::NewError("invalid redis config, address and password required");
  }
  if (cfg.Auth.ResourceURL.empty()) return common::NewError("auth resource url is required");
  if (cfg.Vault.Address.empty() || cfg.Vault.Namespace.empty()) {
    return common::NewError("invalid config, vault address and namespace are required");
  }
  return {};
}

common::Result<Config> LoadConfig(const common::logger::Logger& logger,
                                  std::string_view configPath) {
  auto store = common::config::NewConfigLoader(kServiceName, logger).Load(configPath);
  if (!store.ok()) return common::Errorf("failed to load proxy configuration: {}", store.error());
  const common::config::Config& s = **store;

  Config c;
  c.Version = ValueOrZero(s.String("version"));
  c.Environment = ValueOrZero(s.String("environment"));

  c.Logging.Level = ValueOrZero(s.String("logging.level"));
  c.Logging.Format = ValueOrZero(s.String("logging.format"));
  c.Logging.Output = ValueOrZero(s.StringSlice("logging.output"));
  c.Logging.Environment = c.Environment;
  c.Logging.InitialFields = {};

  c.Server = common::config::ServerConfig(s);
  c.Redis = common::config::RedisConfig(s);
  c.Auth = parseAuthConfig(s);
  c.Vault = common::config::VaultConfig(s);
  c.Telemetry = common::config::TelemetryConfig(s, kServiceName);

  c.Consul.Address = ValueOrZero(s.String("consul.address"));
  c.Consul.Token = ValueOrZero(s.String("consul.token"));
  if (c.Consul.Address.empty()) c.Consul.Address = "127.0.0.1:8500";

  c.RequestTimeout = ValueOrZero(s.Duration("request_timeout"));
  c.SessionTTL = ValueOrZero(s.Duration("session_ttl"));
  c.ExecutionURL = ValueOrZero(s.String("execution_url"));

  c.Monitoring.CacheCleanupInterval = ValueOrZero(s.Duration("monitoring.cache_cleanup_interval"));
  c.Monitoring.StaleServerCutoff = ValueOrZero(s.Duration("monitoring.stale_server_cutoff"));
  if (c.Monitoring.CacheCleanupInterval == Nanos(0)) c.Monitoring.CacheCleanupInterval = 5min;
  if (c.Monitoring.StaleServerCutoff == Nanos(0)) c.Monitoring.StaleServerCutoff = 10min;

  if (auto err = validateConfig(c)) return common::Errorf("config validation failed: {}", err);
  return c;
}

}  // namespace quorvex::proxy::config
