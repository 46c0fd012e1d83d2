/*
 * Fills one `Server` record in two passes over the same fields. The first copies each setting as
 * read, a missing or unreadable one becoming the zero value of its type; the second gives defaults
 * to the fields that need one. After the first pass an explicit zero looks the same as a missing
 * setting, so a read timeout of 0 also ends up as 30s.
 */
#include "proxy/config/server_settings.hpp"

#include "common/config/defaults.hpp"

namespace quorvex::proxy::config {

using namespace std::chrono_literals;
using common::Nanos;
using common::config::Default;
using common::config::IsDebugEnvironment;
using common::config::ValueOrZero;

Server ServerSettingsFrom(const common::config::Config& cfg) {
  Server s;
  s.Host = ValueOrZero(cfg.String("server.host"));
  // The port gets no default below: it stays 0 when the setting is missing or unreadable.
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
  // Comes from the environment's name, not from a key under "server.".
  s.Debug = IsDebugEnvironment(cfg);

  s.Cors.AllowOrigins = ValueOrZero(cfg.StringSlice("server.cors.allow_origins"));
  s.Cors.AllowMethods = ValueOrZero(cfg.StringSlice("server.cors.allow_methods"));
  s.Cors.AllowHeaders = ValueOrZero(cfg.StringSlice("server.cors.allow_headers"));
  s.Cors.ExposeHeaders = ValueOrZero(cfg.StringSlice("server.cors.expose_headers"));
  s.Cors.AllowCredentials = ValueOrZero(cfg.Bool("server.cors.allow_credentials"));
  s.Cors.MaxAge = ValueOrZero(cfg.Int("server.cors.max_age"));
  s.AllowedOrigins = ValueOrZero(cfg.StringSlice("server.allowed_origins"));

  // No defaults follow for the rate limit, so a missing "enabled" leaves it off.
  s.RateLimit.Enabled = ValueOrZero(cfg.Bool("server.rate_limit.enabled"));
  s.RateLimit.RequestsPerMinute = ValueOrZero(cfg.Int("server.rate_limit.requests_per_minute"));
  s.RateLimit.BurstSize = ValueOrZero(cfg.Int("server.rate_limit.burst_size"));
  s.RateLimit.SkipPaths = ValueOrZero(cfg.StringSlice("server.rate_limit.skip_paths"));

  Default(s.Host, "localhost");
  Default(s.ReadTimeout, Nanos(30s));
  Default(s.WriteTimeout, Nanos(30s));
  Default(s.IdleTimeout, Nanos(2min));
  Default(s.MaxConnections, 16384);
  // 256 << 20 is 268,435,456 bytes; the 64-bit operand matches the field's type.
  Default(s.MaxBodyMemory, std::int64_t{256} << 20);
  Default(s.ShutdownGrace, Nanos(10s));
  // With both defaults, 10s of the 20s remain for the rest of the stop once the grace period is
  // used up.
  Default(s.ShutdownTimeout, Nanos(20s));
  Default(s.BasePath, "/v1");
  return s;
}

}  // namespace quorvex::proxy::config
