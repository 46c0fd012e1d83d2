// The proxy's configuration: read once at start from the configuration file (or the example
// file), the "MCP_" environment variables and the built-in defaults, validated, and handed out by
// value. Nothing changes it afterwards except the debug switch of the HTTP front, set once before
// the front is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/auth/idp.hpp"
#include "common/config/config.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/redis_config.hpp"
#include "common/telemetry/telemetry_config.hpp"
#include "common/utils/duration.hpp"
#include "common/vault/vault_config.hpp"
#include "proxy/config/server_settings.hpp"

namespace quorvex::proxy::config {

struct AuthConfig {
  bool StrictAudienceValidation = false;
  std::vector<std::string> SupportedScopes;
  std::vector<std::string> RedirectURIs;
  common::Nanos SessionTimeout{0};
  std::string ResourceURL;
  common::auth::IDP IDP;
  // Groups whose members may change the process's log level (`logging/setLevel`); none by
  // default, so nobody may.
  std::vector<std::string> AdminGroups;
};

struct Consul {
  std::string Address;
  std::string Token;  // ACL token; none is sent when empty
  common::Nanos MonitorInterval{0};
};

struct Monitoring {
  common::Nanos CacheCleanupInterval{0};
  common::Nanos StaleServerCutoff{0};
};

// How the proxy holds its sessions on upstream MCP servers ("mcp.upstream_sessions").
enum class UpstreamSessionMode {
  // A session per forwarded call, ended once its exchange is over ("per_call", the default).
  PerCall,
  // One session per client session, server, instance and secrets, reused by every call of the
  // client session and ended with it ("per_client_session").
  PerClientSession,
};

struct MCP {
  UpstreamSessionMode UpstreamSessions = UpstreamSessionMode::PerCall;
};

// A client session lives this long after its last use when `session_ttl` is not set.
inline constexpr common::Nanos kDefaultSessionTTL = std::chrono::hours(24);

struct Config {
  std::string Version;
  std::string Environment;
  common::logger::Config Logging;
  config::Server Server;
  common::redis::RedisConfig Redis;
  AuthConfig Auth;
  common::vault::Config Vault;
  common::telemetry::Config Telemetry;
  config::Consul Consul;
  common::Nanos RequestTimeout{0};
  // Zero keeps sessions for good (set explicitly; unset means `kDefaultSessionTTL`).
  common::Nanos SessionTTL{kDefaultSessionTTL};
  config::MCP MCP;
  std::string ExecutionURL;
  config::Monitoring Monitoring;
};

// The auth section: audience checks, OAuth discovery settings and the identity provider.
AuthConfig parseAuthConfig(const common::config::Config& cfg);

// Every missing or invalid required setting, in the order of the checks.
std::vector<common::Error> configProblems(const Config& cfg);

// The first missing or invalid required setting, or success.
common::Error validateConfig(const Config& cfg);

// The scrape route's path must be one the router can take beside the front's own routes: it
// begins with "/", has no ':' or '*' segment, and no GET route of the front matches it.
common::Error validateMetricsPath(std::string_view path);

// The settings that the loaded store `s` holds, completed with the defaults; not validated.
// Settings that are missing or cannot be converted read as their zero value; a value that is
// read but not one the setting takes (an unknown mode) is added to `problems`.
Config readConfig(const common::config::Config& s, std::vector<common::Error>& problems);

// Loads, completes with defaults and validates the configuration. `configPath` is the file named
// on the command line; `logger` reports which files were used.
common::Result<Config> LoadConfig(const common::logger::Logger& logger,
                                  std::string_view configPath);

}  // namespace quorvex::proxy::config
