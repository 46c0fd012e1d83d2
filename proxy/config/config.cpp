/*
 * Builds the proxy's Config from the loaded settings and decides whether it can be used.
 * LoadConfig drives the steps: the loader fills a store, readConfig copies the store into a Config
 * and puts in defaults, and configProblems checks the result. Reading and checking are separate so
 * that a caller can collect the full list of problems, while LoadConfig stops at the first. The
 * metrics path has its own check against the table of front routes, which has to be kept in step
 * with the routes the front registers.
 */
#include "proxy/config/config.hpp"

#include "common/auth/idp_settings.hpp"
#include "common/config/loader.hpp"
#include "common/http/trusted_proxies.hpp"
#include "common/redis/redis_settings.hpp"
#include "common/telemetry/telemetry_settings.hpp"
#include "common/vault/vault_settings.hpp"

namespace quorvex::proxy::config {

namespace {

using namespace std::chrono_literals;
using common::Nanos;
using common::config::ValueOrZero;

// Selects the configuration to load and is also handed to the telemetry settings.
constexpr std::string_view kServiceName = "proxy";

// The GET routes of the HTTP front (proxy/handler), which the scrape route must not collide with.
constexpr std::string_view kFrontGETRoutes[] = {
    "/health",
    "/.well-known/oauth-protected-resource",
    "/.well-known/oauth-protected-resource/mcp",
    "/.well-known/oauth-authorization-server",
    "/.well-known/oauth-authorization-server/mcp",
    "/v1/user/profile",
    "/v1/user/tools",
    "/v1/user/prompts",
    "/v1/user/resources",
    "/v1/user/servers",
    "/v1/user/secrets/:serverId",
    "/v1/user/servers/:serverId/adapters",
    "/mcp",
    "/swagger/*any",
};

// Whether the route `pattern` (":name" segments, a final "*name" tail) matches `path`.
bool RouteMatches(std::string_view pattern, std::string_view path) {
  // Both strings start with "/" at the top of each round, and the search begins at 1 to find the
  // slash after the current segment. For "/v1/user/tools" the first round compares "v1" and leaves
  // "/user/tools". An empty path would make substr throw, so callers must check for the leading
  // slash first.
  for (;;) {
    auto ps = pattern.find('/', 1);
    auto xs = path.find('/', 1);
    auto pseg = pattern.substr(1, ps == std::string_view::npos ? ps : ps - 1);
    auto xseg = path.substr(1, xs == std::string_view::npos ? xs : xs - 1);
    if (pseg.starts_with('*')) return true;
    // A named segment takes any text but an empty one, so "/v1/user/secrets/" does not match
    // "/v1/user/secrets/:serverId".
    if (pseg.starts_with(':') ? xseg.empty() : pseg != xseg) return false;
    // When either side has no further segment, they match only if both end here.
    if (ps == std::string_view::npos || xs == std::string_view::npos) {
      return ps == std::string_view::npos && xs == std::string_view::npos;
    }
    pattern.remove_prefix(ps);
    path.remove_prefix(xs);
  }
}

}  // namespace

// The leading slash is checked first because RouteMatches skips the first character without
// looking at it.
common::Error validateMetricsPath(std::string_view path) {
  if (!path.starts_with('/')) {
    return common::Errorf("invalid telemetry metrics path \"{}\": it must begin with \"/\"", path);
  }
  for (auto at = path.find('/'); at != std::string_view::npos; at = path.find('/', at + 1)) {
    // The bound keeps a trailing slash from reading past the end of the path.
    if (at + 1 < path.size() && (path[at + 1] == ':' || path[at + 1] == '*')) {
      return common::Errorf(
          "invalid telemetry metrics path \"{}\": a segment may not begin with ':' or '*'", path);
    }
  }
  for (auto route : kFrontGETRoutes) {
    if (RouteMatches(route, path)) {
      return common::Errorf("invalid telemetry metrics path \"{}\": the route {} serves it", path,
                            route);
    }
  }
  return {};
}

AuthConfig parseAuthConfig(const common::config::Config& cfg) {
  AuthConfig a;
  a.StrictAudienceValidation = ValueOrZero(cfg.Bool("auth.strict_audience_validation"));
  a.SupportedScopes = ValueOrZero(cfg.StringSlice("auth.supported_scopes"));
  a.RedirectURIs = ValueOrZero(cfg.StringSlice("auth.redirect_uris"));
  a.SessionTimeout = ValueOrZero(cfg.Duration("auth.session_timeout"));
  a.ResourceURL = ValueOrZero(cfg.String("auth.resource_url"));
  a.IDP = common::auth::IDPSettingsFrom(cfg);
  a.AdminGroups = ValueOrZero(cfg.StringSlice("auth.admin_groups"));
  return a;
}

// Goes on after a failure so that one run can name everything to correct. The order matters to
// validateConfig, which reports the first entry.
std::vector<common::Error> configProblems(const Config& cfg) {
  std::vector<common::Error> problems;
  auto add = [&](common::Error err) { problems.push_back(std::move(err)); };
  if (cfg.Auth.IDP.ClientID.empty()) add(common::NewError("auth client id is required"));
  if (cfg.Server.Port < 1 || cfg.Server.Port > 65535) {
    add(common::Errorf("invalid server port: {}", cfg.Server.Port));
  }
  // With Sentinel the sentinels name the address.
  if ((cfg.Redis.Address.empty() && !cfg.Redis.Sentinel) || cfg.Redis.Password.empty()) {
    add(common::NewError("invalid redis config, address and password required"));
  }
  // This check is apart from the one above: a Sentinel section lifts the need for an address but
  // not for a password, and must itself be complete.
  if (const auto& sentinel = cfg.Redis.Sentinel;
      sentinel && (sentinel->MasterName.empty() || sentinel->Addresses.empty())) {
    add(common::NewError(
        "invalid redis sentinel config, master name and sentinel addresses required"));
  }
  if (cfg.Auth.ResourceURL.empty()) add(common::NewError("auth resource url is required"));
  if (cfg.Vault.Address.empty() || cfg.Vault.Namespace.empty()) {
    add(common::NewError("invalid config, vault address and namespace are required"));
  }
  // Parsed here only to find a bad entry at start; the parsed list is dropped.
  if (auto proxies = common::http::TrustedProxies::Parse(cfg.Server.TrustedProxies); !proxies) {
    add(common::Errorf("invalid server.trusted_proxies: {}", proxies.error()));
  }
  // Zero passes here and in the body memory check below; only negative values are refused.
  if (cfg.Server.MaxConnections < 0) {
    add(common::Errorf("invalid server.max_connections: {}", cfg.Server.MaxConnections));
  }
  if (cfg.Server.MaxBodyMemory < 0) {
    add(common::Errorf("invalid server.max_body_memory: {}", cfg.Server.MaxBodyMemory));
  }
  // With metrics off the path is not looked at, so a bad one does not prevent the start.
  if (cfg.Telemetry.MetricsEnabled) {
    if (auto err = validateMetricsPath(cfg.Telemetry.MetricsPath)) add(std::move(err));
  }
  return problems;
}

common::Error validateConfig(const Config& cfg) {
  auto problems = configProblems(cfg);
  return problems.empty() ? common::Error() : problems.front();
}

// Nothing is returned early: each bad value leaves its field at a default and the rest is still
// read.
Config readConfig(const common::config::Config& s, std::vector<common::Error>& problems) {
  Config c;
  c.Version = ValueOrZero(s.String("version"));
  c.Environment = ValueOrZero(s.String("environment"));

  c.Logging.Level = ValueOrZero(s.String("logging.level"));
  c.Logging.Format = ValueOrZero(s.String("logging.format"));
  c.Logging.Output = ValueOrZero(s.StringSlice("logging.output"));
  // Copied from the field set above, so the environment must be read before this line.
  c.Logging.Environment = c.Environment;
  c.Logging.InitialFields = {};

  c.Server = ServerSettingsFrom(s);
  c.Redis = common::redis::SettingsFrom(s);
  c.Auth = parseAuthConfig(s);
  c.Vault = common::vault::SettingsFrom(s);
  c.Telemetry = common::telemetry::SettingsFrom(s, kServiceName);

  c.Consul.Address = ValueOrZero(s.String("consul.address"));
  c.Consul.Token = ValueOrZero(s.String("consul.token"));
  // Applies to an address that is missing and to one written as an empty string.
  if (c.Consul.Address.empty()) c.Consul.Address = "127.0.0.1:8500";

  c.RequestTimeout = ValueOrZero(s.Duration("request_timeout"));
  // A session that never ends leaves a key in Redis for every initialize: only an explicit 0
  // keeps them for good.
  c.SessionTTL =
      s.IsSet("session_ttl") ? ValueOrZero(s.Duration("session_ttl")) : kDefaultSessionTTL;
  // The match is exact, including case. A missing or empty value keeps PerCall; an unknown one
  // keeps it too but is reported, which makes LoadConfig fail.
  const std::string mode = ValueOrZero(s.String("mcp.upstream_sessions"));
  if (mode == "per_client_session") {
    c.MCP.UpstreamSessions = UpstreamSessionMode::PerClientSession;
  } else if (!mode.empty() && mode != "per_call") {
    problems.push_back(common::Errorf(
        "invalid mcp.upstream_sessions: \"{}\" (per_call or per_client_session)", mode));
  }
  // May stay empty: configProblems does not ask for it, and the dependency monitor then skips the
  // execution check.
  c.ExecutionURL = ValueOrZero(s.String("execution_url"));

  c.Monitoring.CacheCleanupInterval = ValueOrZero(s.Duration("monitoring.cache_cleanup_interval"));
  c.Monitoring.StaleServerCutoff = ValueOrZero(s.Duration("monitoring.stale_server_cutoff"));
  // Zero stands for unset here, so an explicit 0 also becomes 5 minutes, unlike `session_ttl`,
  // where it is kept.
  if (c.Monitoring.CacheCleanupInterval == Nanos(0)) c.Monitoring.CacheCleanupInterval = 5min;
  if (c.Monitoring.StaleServerCutoff == Nanos(0)) c.Monitoring.StaleServerCutoff = 10min;
  return c;
}

// Both kinds of failure come back as an error with its own prefix, so the caller can tell a file
// that did not load from settings that were refused.
common::Result<Config> LoadConfig(const common::logger::Logger& logger,
                                  std::string_view configPath) {
  auto store = common::config::NewConfigLoader(kServiceName, logger).Load(configPath);
  if (!store.ok()) return common::Errorf("failed to load proxy configuration: {}", store.error());
  std::vector<common::Error> problems;
  Config c = readConfig(**store, problems);
  // A setting that cannot be taken comes before the checks of the required ones.
  common::Error err = problems.empty() ? validateConfig(c) : problems.front();
  if (err) return common::Errorf("config validation failed: {}", err);
  return c;
}

}  // namespace quorvex::proxy::config
