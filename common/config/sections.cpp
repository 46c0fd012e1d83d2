/*
 * Turns the dotted keys of a loaded store into typed settings for the HTTP server, Redis, Vault,
 * the identity provider and telemetry. The readers share no state and can be called in any order:
 * each builds a fresh struct, copies its keys in through ValueOrZero, then runs Default over the
 * fields that have a built-in value. Default takes a zero or empty field for an unset one, so it
 * has to come after the reads. The few settings where an explicit zero or false must differ from a
 * missing key go through IsSet instead.
 */
#include "common/config/sections.hpp"

namespace quorvex::common::config {
namespace {

using namespace std::chrono_literals;

// Replaces a field that still equals T{} and leaves other values alone. A zero written out in the
// configuration looks the same as a missing key here: a server.read_timeout of 0 ends up as 30s.
// Both arguments must deduce the same T, which is why callers write Nanos(30s) or
// std::int64_t{10000} rather than the bare literal.
template <class T>
void Default(T& field, const T& value) {
  if (field == T{}) field = value;
}

// A string literal or a string_view cannot deduce the same T as a std::string field, so text
// defaults land in this overload.
void Default(std::string& field, std::string_view value) {
  if (field.empty()) field = value;
}

// The comparison is exact and case-sensitive: an unset environment reads as empty text and counts
// as debug, and so does "Production".
bool IsDebugEnvironment(const Config& cfg) {
  return ValueOrZero(cfg.String("environment")) != "production";
}

}  // namespace

// The port, the proxy list, the CORS settings and the rate limits get no default here, so they
// stay zero, false or empty when their keys are absent.
Server ServerConfig(const Config& cfg) {
  Server s;
  s.Host = ValueOrZero(cfg.String("server.host"));
  s.Port = ValueOrZero(cfg.Int("server.port"));
  s.ReadTimeout = ValueOrZero(cfg.Duration("server.read_timeout"));
  s.WriteTimeout = ValueOrZero(cfg.Duration("server.write_timeout"));
  s.IdleTimeout = ValueOrZero(cfg.Duration("server.idle_timeout"));
  s.MaxConnections = ValueOrZero(cfg.Int("server.max_connections"));
  s.MaxBodyMemory = ValueOrZero(cfg.Int64("server.max_body_memory"));
  s.TrustedProxies = ValueOrZero(cfg.StringSlice("server.trusted_proxies"));
  s.ShutdownGrace = ValueOrZero(cfg.Duration("server.shutdown_grace"));
  s.ShutdownTimeout = ValueOrZero(cfg.Duration("server.shutdown_timeout"));
  s.BasePath = ValueOrZero(cfg.String("server.base_path"));
  s.Debug = IsDebugEnvironment(cfg);

  s.Cors.AllowOrigins = ValueOrZero(cfg.StringSlice("server.cors.allow_origins"));
  s.Cors.AllowMethods = ValueOrZero(cfg.StringSlice("server.cors.allow_methods"));
  s.Cors.AllowHeaders = ValueOrZero(cfg.StringSlice("server.cors.allow_headers"));
  s.Cors.ExposeHeaders = ValueOrZero(cfg.StringSlice("server.cors.expose_headers"));
  s.Cors.AllowCredentials = ValueOrZero(cfg.Bool("server.cors.allow_credentials"));
  s.Cors.MaxAge = ValueOrZero(cfg.Int("server.cors.max_age"));
  // No fallback is applied at this point: an empty list is passed on as it is and stands for the
  // CORS origins.
  s.AllowedOrigins = ValueOrZero(cfg.StringSlice("server.allowed_origins"));

  s.RateLimit.Enabled = ValueOrZero(cfg.Bool("server.rate_limit.enabled"));
  s.RateLimit.RequestsPerMinute = ValueOrZero(cfg.Int("server.rate_limit.requests_per_minute"));
  s.RateLimit.BurstSize = ValueOrZero(cfg.Int("server.rate_limit.burst_size"));
  s.RateLimit.SkipPaths = ValueOrZero(cfg.StringSlice("server.rate_limit.skip_paths"));

  Default(s.Host, "localhost");
  Default(s.ReadTimeout, Nanos(30s));
  Default(s.WriteTimeout, Nanos(30s));
  Default(s.IdleTimeout, Nanos(2min));
  Default(s.MaxConnections, 16384);
  // 256 shifted left by 20 bits is 268435456 bytes. The std::int64_t operand gives the result the
  // field's own type, which the template needs.
  Default(s.MaxBodyMemory, std::int64_t{256} << 20);
  Default(s.ShutdownGrace, Nanos(10s));
  Default(s.ShutdownTimeout, Nanos(20s));
  Default(s.BasePath, "/v1");
  return s;
}

// The address and password stay empty when not configured, and the database needs no default
// because 0 is already its zero value.
redis::RedisConfig RedisConfig(const Config& cfg) {
  redis::RedisConfig r;
  r.Address = ValueOrZero(cfg.String("redis.address"));
  r.Password = ValueOrZero(cfg.String("redis.password"));
  r.Database = ValueOrZero(cfg.Int("redis.database"));
  r.MaxStreamLength = ValueOrZero(cfg.Int64("redis.max_stream_length"));
  r.DialTimeout = ValueOrZero(cfg.Duration("redis.dial_timeout"));
  r.ReadTimeout = ValueOrZero(cfg.Duration("redis.read_timeout"));
  r.WriteTimeout = ValueOrZero(cfg.Duration("redis.write_timeout"));
  r.PoolSize = ValueOrZero(cfg.Int("redis.pool_size"));
  r.IdleTimeout = ValueOrZero(cfg.Duration("redis.idle_timeout"));
  r.ClaimMinIdleTime = ValueOrZero(cfg.Duration("redis.claim_min_idle_time"));
  // The TLS keys are read even when TLS is off, so that a check of the configuration sees them
  // as settings.
  redis::TLSConfig tls{
      .Enabled = ValueOrZero(cfg.Bool("redis.tls.enabled")),
      .CertFile = ValueOrZero(cfg.String("redis.tls.cert_file")),
      .KeyFile = ValueOrZero(cfg.String("redis.tls.key_file")),
      .CAFile = ValueOrZero(cfg.String("redis.tls.ca_file")),
      .InsecureSkipVerify = ValueOrZero(cfg.Bool("redis.tls.insecure_skip_verify")),
  };
  // The member is filled only when TLS is enabled; otherwise the paths just read are dropped and
  // r.TLS keeps its initial state.
  if (tls.Enabled) r.TLS = std::move(tls);
  // Any sentinel setting asks for Sentinel; validation then wants the master name and addresses.
  auto sentinelName = ValueOrZero(cfg.String("redis.sentinel.master_name"));
  auto sentinelAddresses = ValueOrZero(cfg.StringSlice("redis.sentinel.addresses"));
  auto sentinelPassword = ValueOrZero(cfg.String("redis.sentinel.password"));
  if (!sentinelName.empty() || !sentinelAddresses.empty()) {
    r.Sentinel = redis::SentinelConfig{
        .MasterName = std::move(sentinelName),
        .Addresses = std::move(sentinelAddresses),
        .Password = std::move(sentinelPassword),
    };
  }

  Default(r.MaxStreamLength, std::int64_t{10000});
  Default(r.DialTimeout, Nanos(10s));
  Default(r.ReadTimeout, Nanos(3s));
  Default(r.WriteTimeout, Nanos(3s));
  Default(r.PoolSize, 100);
  Default(r.IdleTimeout, Nanos(5min));
  // Above the lifecycle handlers' 30-second deadline: an entry is claimed again only once its
  // handler can no longer be running, never while a slow one still works on it.
  Default(r.ClaimMinIdleTime, Nanos(1min));
  return r;
}

// Address, namespace and role have no default and stay empty when their keys are absent.
vault::Config VaultConfig(const Config& cfg) {
  vault::Config v;
  v.Address = ValueOrZero(cfg.String("vault.address"));
  v.Namespace = ValueOrZero(cfg.String("vault.namespace"));
  v.JWTRole = ValueOrZero(cfg.String("vault.jwt_role"));
  v.Timeout = ValueOrZero(cfg.Duration("vault.timeout"));
  v.MaxRetries = ValueOrZero(cfg.Int("vault.max_retries"));
  v.TLSInsecure = ValueOrZero(cfg.Bool("vault.tls_insecure"));
  v.SecretEngine.Type = ValueOrZero(cfg.String("vault.secret_engine.type"));
  v.SecretEngine.Version = ValueOrZero(cfg.Int("vault.secret_engine.version"));
  v.SecretEngine.Path = ValueOrZero(cfg.String("vault.secret_engine.path"));

  Default(v.Timeout, Nanos(30s));
  Default(v.MaxRetries, 3);
  Default(v.SecretEngine.Type, "kv");
  Default(v.SecretEngine.Version, 2);
  Default(v.SecretEngine.Path, "secret");
  return v;
}

auth::IDP IDPConfig(const Config& cfg) {
  auth::IDP idp;
  idp.Name = ValueOrZero(cfg.String("auth.provider"));
  idp.Issuer = ValueOrZero(cfg.String("auth.issuer"));
  idp.Audience = ValueOrZero(cfg.StringSlice("auth.audience"));
  idp.CacheTTL = ValueOrZero(cfg.Duration("auth.cache_ttl"));
  idp.ServerURL = ValueOrZero(cfg.String("auth.server_url"));
  idp.ClientID = ValueOrZero(cfg.String("auth.client_id"));
  idp.ClientSecret = ValueOrZero(cfg.String("auth.client_secret"));
  idp.IsDebug = IsDebugEnvironment(cfg);
  // Assigned only when the key is set, so that the initial value from auth::IDP survives otherwise
  // and a configured 0 is kept as 0.
  if (cfg.IsSet("auth.token_cache_size")) {
    // The floor at 0 has to come before the cast: -5 converted straight to std::size_t would wrap
    // to a huge size, while here it becomes 0.
    idp.TokenCacheSize = static_cast<std::size_t>(
        std::max<std::int64_t>(0, ValueOrZero(cfg.Int("auth.token_cache_size"))));
  }
  if (cfg.IsSet("auth.token_cache_ttl")) {
    idp.TokenCacheTTL = ValueOrZero(cfg.Duration("auth.token_cache_ttl"));
  }

  // Covers CacheTTL alone. TokenCacheTTL is left out because a default at this point would
  // overwrite a configured 0.
  Default(idp.CacheTTL, Nanos(1h));
  return idp;
}

// The service name comes from the caller and not from the store, since the services share the same
// telemetry keys.
telemetry::Config TelemetryConfig(const Config& cfg, std::string_view serviceName) {
  telemetry::Config t;
  t.ServiceName = serviceName;
  t.ServiceVersion = ValueOrZero(cfg.String("telemetry.service_version"));
  t.Environment = ValueOrZero(cfg.String("environment"));
  // False is also the zero value of bool, so Default could not tell metrics switched off from a
  // missing key. IsSet makes that distinction, and only a missing key yields the built-in true.
  t.MetricsEnabled = cfg.IsSet("telemetry.metrics_enabled")
                         ? ValueOrZero(cfg.Bool("telemetry.metrics_enabled"))
                         : true;
  t.MetricsPath = ValueOrZero(cfg.String("telemetry.metrics_path"));
  t.TracingEnabled = ValueOrZero(cfg.Bool("telemetry.tracing_enabled"));
  t.OTLPEndpoint = ValueOrZero(cfg.String("telemetry.otlp_endpoint"));

  Default(t.ServiceVersion, "1.0.0");
  Default(t.MetricsPath, "/metrics");
  Default(t.OTLPEndpoint, kDefaultOTLPEndpoint);
  return t;
}

}  // namespace quorvex::common::config
