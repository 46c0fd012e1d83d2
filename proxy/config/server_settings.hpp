// The HTTP front's settings as the configuration gives them: the listener, the request filters
// and the MCP endpoint's accepted origins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/config/config.hpp"
#include "common/middleware/settings.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::proxy::config {

// The HTTP front's settings.
struct Server {
  std::string Host;
  int Port = 0;
  common::Nanos ReadTimeout{0};   // a whole request, body included
  common::Nanos WriteTimeout{0};  // each write to a client
  common::Nanos IdleTimeout{0};   // a kept-alive connection between requests
  int MaxConnections = 0;
  // Bytes of request bodies held in memory at once, across every connection.
  std::int64_t MaxBodyMemory = 0;
  // Proxy addresses and CIDR ranges whose "X-Forwarded-For" / "X-Real-IP" are believed.
  std::vector<std::string> TrustedProxies;
  common::Nanos ShutdownGrace{0};
  // The whole stop: the grace period above, then the background tasks, the telemetry flush and
  // the closing of the clients.
  common::Nanos ShutdownTimeout{0};
  bool Debug = false;
  std::string BasePath;
  common::middleware::CORSConfig Cors;
  // The "Origin" values the MCP endpoint accepts; empty: those of `Cors`.
  std::vector<std::string> AllowedOrigins;
  common::middleware::RateLimiterConfig RateLimit;
};

// server.*: host "localhost", read and write timeouts 30s, idle timeout 2m, 16384 connections,
// 256 MiB of bodies in flight, no trusted proxies, shutdown grace 10s within a whole stop of 20s,
// base path "/v1"; Debug is on unless `environment` is "production".
Server ServerSettingsFrom(const common::config::Config& cfg);

}  // namespace quorvex::proxy::config
