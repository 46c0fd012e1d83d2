// Readers of the configuration sections that the platform's services share. Each reads its keys
// from a loaded store and fills the zero or empty fields with the built-in defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/auth/idp.hpp"
#include "common/config/config.hpp"
#include "common/middleware/settings.hpp"
#include "common/redis/redis_config.hpp"
#include "common/telemetry/telemetry_config.hpp"
#include "common/utils/duration.hpp"
#include "common/vault/vault_config.hpp"

namespace quorvex::common::config {

// The HTTP server's settings.
struct Server {
  std::string Host;
  int Port = 0;
  Nanos ReadTimeout{0};   // a whole request, body included
  Nanos WriteTimeout{0};  // each write to a client
  Nanos IdleTimeout{0};   // a kept-alive connection between requests
  int MaxConnections = 0;
  // Bytes of request bodies held in memory at once, across every connection.
  std::int64_t MaxBodyMemory = 0;
  // Proxy addresses and CIDR ranges whose "X-Forwarded-For" / "X-Real-IP" are believed.
  std::vector<std::string> TrustedProxies;
  Nanos ShutdownGrace{0};
  // The whole stop: the grace period above, then the background tasks, the telemetry flush and
  // the closing of the clients.
  Nanos ShutdownTimeout{0};
  bool Debug = false;
  std::string BasePath;
  middleware::CORSConfig Cors;
  // The "Origin" values the MCP endpoint accepts; empty: those of `Cors`.
  std::vector<std::string> AllowedOrigins;
  middleware::RateLimiterConfig RateLimit;
};

// server.*: host "localhost", read and write timeouts 30s, idle timeout 2m, 16384 connections,
// 256 MiB of bodies in flight, no trusted proxies, shutdown grace 10s within a whole stop of 20s,
// base path "/v1"; Debug is on unless `environment` is "production".
Server ServerConfig(const Config& cfg);

// redis.*: database 0, stream length cap 10000, dial timeout 10s, read and write timeouts 3s,
// pool size 100, idle timeout 5m. Only these and the address and password are read.
redis::RedisConfig RedisConfig(const Config& cfg);

// vault.*: timeout 30s, 3 retries, secret engine "kv" version 2 at "secret".
vault::Config VaultConfig(const Config& cfg);

// auth.* as identity-provider settings (auth.provider is the name): key cache lifetime 1h;
// IsDebug is on unless `environment` is "production".
auth::IDP IDPConfig(const Config& cfg);

// telemetry.*: version "1.0.0", metrics on unless telemetry.metrics_enabled is set, metrics path
// "/metrics", tracing off, OTLP collector "http://localhost:4317"; the environment is the
// top-level `environment`.
telemetry::Config TelemetryConfig(const Config& cfg, std::string_view serviceName);

// The OTLP collector used when telemetry.otlp_endpoint is empty: a collector beside the service.
inline constexpr std::string_view kDefaultOTLPEndpoint = "http://localhost:4317";

}  // namespace quorvex::common::config
