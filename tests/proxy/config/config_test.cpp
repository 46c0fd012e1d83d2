/*
 * Loads configurations from small YAML texts and environment variables and compares the resulting
 * fields, then drives the validation alone. Most tests go through a fixture that writes proxy.yaml
 * into a temporary working directory and calls LoadConfig on that relative name, so file,
 * environment, defaults and validation act together. Two texts carry much of the work: one has
 * just the required keys and shows the defaults, the other sets values that differ from them. The
 * validation tests start from a valid structure built by hand and break it one case at a time. The
 * last test loads the shipped files, and for the fallback it changes the working directory of the
 * whole process.
 */
#include "proxy/config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/config/config_fixtures.hpp"

namespace quorvex::proxy::config {
namespace {

using namespace std::chrono_literals;
using common::Nanos;
using quorvex::testing::CaptureSink;
using quorvex::testing::EnvScope;
using quorvex::testing::WorkDir;
using Strings = std::vector<std::string>;

// The keys that validation requires, and nothing else.
constexpr const char* kRequired = R"(
server:
  port: 8080
redis:
  address: 127.0.0.1:6379
  password: redis-pass
auth:
  client_id: proxy-client
  resource_url: http://localhost:8080/mcp
vault:
  address: http://127.0.0.1:8200
  namespace: quorvex
)";

// Every key of the proxy, none at its default.
constexpr const char* kEveryKey = R"(
version: 2.3.4
environment: staging
logging:
  level: debug
  format: console
  output: [stdout, /var/log/proxy.log]
server:
  host: 0.0.0.0
  port: 8443
  read_timeout: 11s
  write_timeout: 12s
  idle_timeout: 14s
  max_connections: 2000
  max_body_memory: 1048576
  trusted_proxies: [10.0.0.0/8, 192.168.1.7]
  shutdown_grace: 13s
  shutdown_timeout: 17s
  allowed_origins: [https://app.example]
  base_path: /api
  cors:
    allow_origins: [https://a.example]
    allow_methods: [GET, POST]
    allow_headers: [Authorization]
    expose_headers: [Mcp-Session-Id]
    allow_credentials: true
    max_age: 600
  rate_limit:
    enabled: true
    requests_per_minute: 120
    burst_size: 30
    skip_paths: [/health, /metrics]
redis:
  address: redis.internal:6380
  password: redis-pass
  database: 4
  max_stream_length: 500
  dial_timeout: 1s
  read_timeout: 2s
  write_timeout: 4s
  pool_size: 7
  idle_timeout: 9m
  claim_min_idle_time: 2m
  tls:
    enabled: true
    ca_file: /etc/redis/ca.pem
    cert_file: /etc/redis/client.pem
    key_file: /etc/redis/client.key
    insecure_skip_verify: true
auth:
  strict_audience_validation: true
  session_timeout: 45m
  supported_scopes: [openid, profile]
  redirect_uris: [http://localhost:3000/callback]
  resource_url: https://proxy.example/mcp
  issuer: https://idp.example/realms/quorvex
  audience: [proxy, account]
  provider: keycloak
  cache_ttl: 20m
  token_cache_size: 0
  token_cache_ttl: 90s
  server_url: https://idp.example
  client_id: proxy-client
  client_secret: client-secret-value
  admin_groups: [ops]
vault:
  address: https://vault.example:8200
  namespace: team
  jwt_role: proxy-user
  timeout: 5s
  max_retries: 6
  tls_insecure: true
  secret_engine:
    type: kv-custom
    version: 1
    path: kv
telemetry:
  metrics_enabled: false
  tracing_enabled: true
  metrics_path: /prom
  otlp_endpoint: http://otel:4317
  service_version: 9.9.9
consul:
  address: consul.internal:8501
  token: consul-token-value
request_timeout: 25s
session_ttl: 2h
execution_url: http://exec.internal:8090
monitoring:
  cache_cleanup_interval: 3m
  stale_server_cutoff: 20m
)";

// Load hands the Result to tests that expect a failure, while MustLoad is for texts that must
// load. Variables set through `env_` last until the test ends, so tests with several cases open a
// scope of their own for each case.
class LoadConfigTest : public ::testing::Test {
 protected:
  // Loads with `yaml` at proxy.yaml (none when null) under a fresh working directory.
  common::Result<Config> Load(const char* yaml) {
    // With null nothing is written, and the loader works from the environment alone. Repeated
    // calls in one test write over the same file, so each load sees just the latest text.
    if (yaml) dir_.Write("proxy.yaml", yaml);
    return LoadConfig(common::logger::Logger::Nop(), "proxy.yaml");
  }
  Config MustLoad(const char* yaml) {
    auto c = Load(yaml);
    // ADD_FAILURE and not a fatal assertion, since those return without a value and this function
    // has to return a Config. After a failure the caller goes on with an empty one, so further
    // mismatches may follow from the first.
    if (!c.ok()) ADD_FAILURE() << c.error().Message();
    return c.ok() ? *c : Config{};
  }

  EnvScope env_;
  WorkDir dir_;
};

TEST_F(LoadConfigTest, FillsEveryDefault) {
  // The text holds just what validation demands, so the values checked below that are not in it
  // come from the loader and not from the file.
  Config c = MustLoad(kRequired);

  EXPECT_EQ(c.Version, "");
  EXPECT_EQ(c.Environment, "");
  EXPECT_EQ(c.Logging.Level, "");
  EXPECT_TRUE(c.Logging.Output.empty());
  EXPECT_TRUE(c.Logging.InitialFields.empty());
  EXPECT_TRUE(c.Logging.ErrorOutput.empty());
  // An absent optional and not a default value: consumers can tell "no sampling configured" from a
  // sampling section.
  EXPECT_FALSE(c.Logging.Sampling.has_value());

  EXPECT_EQ(c.Server.Host, "localhost");
  EXPECT_EQ(c.Server.Port, 8080);
  EXPECT_EQ(c.Server.ReadTimeout, 30s);
  EXPECT_EQ(c.Server.WriteTimeout, 30s);
  EXPECT_EQ(c.Server.IdleTimeout, 2min);
  EXPECT_EQ(c.Server.MaxConnections, 16384);
  // In bytes: 256 << 20 = 268435456, that is 256 MiB.
  EXPECT_EQ(c.Server.MaxBodyMemory, 256 << 20);
  EXPECT_TRUE(c.Server.TrustedProxies.empty());
  EXPECT_EQ(c.Server.ShutdownGrace, 10s);
  // Twice the grace period above it: this is the bound on the whole stop, of which the grace
  // period is a part.
  EXPECT_EQ(c.Server.ShutdownTimeout, 20s);
  EXPECT_TRUE(c.Server.AllowedOrigins.empty());
  EXPECT_EQ(c.Server.BasePath, "/v1");
  // The environment is empty here, and whatever is not exactly "production" counts as debug.
  EXPECT_TRUE(c.Server.Debug);
  EXPECT_TRUE(c.Server.Cors.AllowOrigins.empty());
  EXPECT_FALSE(c.Server.Cors.AllowCredentials);
  EXPECT_EQ(c.Server.Cors.MaxAge, 0);
  EXPECT_FALSE(c.Server.RateLimit.Enabled);
  EXPECT_EQ(c.Server.RateLimit.RequestsPerMinute, 0);
  EXPECT_EQ(c.Server.RateLimit.BurstSize, 0);
  EXPECT_TRUE(c.Server.RateLimit.SkipPaths.empty());

  EXPECT_EQ(c.Redis.Database, 0);
  EXPECT_EQ(c.Redis.MaxStreamLength, 10000);
  EXPECT_EQ(c.Redis.DialTimeout, 10s);
  EXPECT_EQ(c.Redis.ReadTimeout, 3s);
  EXPECT_EQ(c.Redis.WriteTimeout, 3s);
  EXPECT_EQ(c.Redis.PoolSize, 100);
  EXPECT_EQ(c.Redis.IdleTimeout, 5min);
  EXPECT_EQ(c.Redis.ConsumerBufferSize, 0);
  // Above the lifecycle handlers' 30-second deadline, so a slow handler's entry is never claimed
  // (and handled a second time) while the handler still runs.
  EXPECT_EQ(c.Redis.ClaimMinIdleTime, 1min);
  // States the rule apart from the exact figure: whoever changes the default must keep it above
  // the handlers' deadline.
  EXPECT_GT(c.Redis.ClaimMinIdleTime, 30s);
  // Without a tls section the optional stays empty; it is not filled with a disabled setting.
  EXPECT_FALSE(c.Redis.TLS.has_value());

  EXPECT_FALSE(c.Auth.StrictAudienceValidation);
  EXPECT_EQ(c.Auth.SessionTimeout, 0s);
  EXPECT_TRUE(c.Auth.AdminGroups.empty());
  EXPECT_EQ(c.Auth.IDP.CacheTTL, 1h);
  // Filled because the key is absent. An explicit 0 is kept and turns the cache off, as
  // ReadsEveryKey shows.
  EXPECT_EQ(c.Auth.IDP.TokenCacheSize, 10000u);
  EXPECT_EQ(c.Auth.IDP.TokenCacheTTL, 5min);
  EXPECT_TRUE(c.Auth.IDP.IsDebug);
  EXPECT_TRUE(c.Auth.IDP.Audience.empty());

  EXPECT_EQ(c.Vault.Timeout, 30s);
  EXPECT_EQ(c.Vault.MaxRetries, 3);
  EXPECT_FALSE(c.Vault.TLSInsecure);
  EXPECT_EQ(c.Vault.SecretEngine.Type, "kv");
  EXPECT_EQ(c.Vault.SecretEngine.Version, 2);
  EXPECT_EQ(c.Vault.SecretEngine.Path, "secret");

  EXPECT_EQ(c.Telemetry.ServiceName, "proxy");
  EXPECT_EQ(c.Telemetry.ServiceVersion, "1.0.0");
  // On by default although a plain boolean starts as false, so the loader has to know whether the
  // key was given; MetricsFollowTheKeyOnlyWhenItIsSet covers the three cases.
  EXPECT_TRUE(c.Telemetry.MetricsEnabled);
  EXPECT_FALSE(c.Telemetry.TracingEnabled);
  EXPECT_EQ(c.Telemetry.MetricsPath, "/metrics");
  EXPECT_EQ(c.Telemetry.OTLPEndpoint, "http://localhost:4317");
  EXPECT_FALSE(c.Telemetry.TracingSecure);
  EXPECT_FALSE(c.Telemetry.TracingConsole);
  EXPECT_TRUE(c.Telemetry.ResourceAttributes.empty());

  EXPECT_EQ(c.Consul.Address, "127.0.0.1:8500");
  EXPECT_EQ(c.Consul.Token, "");
  EXPECT_EQ(c.Consul.MonitorInterval, 0s);
  // Left at zero: this setting has no default of its own, unlike the session lifetime below it.
  EXPECT_EQ(c.RequestTimeout, 0s);
  EXPECT_EQ(c.SessionTTL, 24h);
  EXPECT_EQ(c.MCP.UpstreamSessions, UpstreamSessionMode::PerCall);
  EXPECT_EQ(c.ExecutionURL, "");
  EXPECT_EQ(c.Monitoring.CacheCleanupInterval, 5min);
  EXPECT_EQ(c.Monitoring.StaleServerCutoff, 10min);
}

TEST_F(LoadConfigTest, ReadsEveryKey) {
  // As the text avoids the defaults, a key that the loader overlooked would show up here as its
  // default. When a key is added, give it a value in kEveryKey that differs from its default, or
  // this check proves nothing for it.
  Config c = MustLoad(kEveryKey);

  EXPECT_EQ(c.Version, "2.3.4");
  EXPECT_EQ(c.Environment, "staging");
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_EQ(c.Logging.Format, "console");
  EXPECT_EQ(c.Logging.Output, (Strings{"stdout", "/var/log/proxy.log"}));
  // There is no such key under logging: the top-level environment is copied into the section.
  // Telemetry gets the same copy, checked further down.
  EXPECT_EQ(c.Logging.Environment, "staging");

  EXPECT_EQ(c.Server.Host, "0.0.0.0");
  EXPECT_EQ(c.Server.Port, 8443);
  EXPECT_EQ(c.Server.ReadTimeout, 11s);
  EXPECT_EQ(c.Server.WriteTimeout, 12s);
  EXPECT_EQ(c.Server.IdleTimeout, 14s);
  EXPECT_EQ(c.Server.MaxConnections, 2000);
  // A bare byte count: 1048576 = 1 << 20, that is 1 MiB.
  EXPECT_EQ(c.Server.MaxBodyMemory, 1048576);
  EXPECT_EQ(c.Server.TrustedProxies, (Strings{"10.0.0.0/8", "192.168.1.7"}));
  EXPECT_EQ(c.Server.ShutdownGrace, 13s);
  EXPECT_EQ(c.Server.ShutdownTimeout, 17s);
  EXPECT_EQ(c.Server.AllowedOrigins, (Strings{"https://app.example"}));
  EXPECT_EQ(c.Server.BasePath, "/api");
  EXPECT_TRUE(c.Server.Debug);  // every environment but "production"
  EXPECT_EQ(c.Server.Cors.AllowOrigins, (Strings{"https://a.example"}));
  EXPECT_EQ(c.Server.Cors.AllowMethods, (Strings{"GET", "POST"}));
  EXPECT_EQ(c.Server.Cors.AllowHeaders, (Strings{"Authorization"}));
  EXPECT_EQ(c.Server.Cors.ExposeHeaders, (Strings{"Mcp-Session-Id"}));
  EXPECT_TRUE(c.Server.Cors.AllowCredentials);
  EXPECT_EQ(c.Server.Cors.MaxAge, 600);
  EXPECT_TRUE(c.Server.RateLimit.Enabled);
  EXPECT_EQ(c.Server.RateLimit.RequestsPerMinute, 120);
  EXPECT_EQ(c.Server.RateLimit.BurstSize, 30);
  EXPECT_EQ(c.Server.RateLimit.SkipPaths, (Strings{"/health", "/metrics"}));

  EXPECT_EQ(c.Redis.Address, "redis.internal:6380");
  EXPECT_EQ(c.Redis.Password, "redis-pass");
  EXPECT_EQ(c.Redis.Database, 4);
  EXPECT_EQ(c.Redis.MaxStreamLength, 500);
  EXPECT_EQ(c.Redis.DialTimeout, 1s);
  EXPECT_EQ(c.Redis.ReadTimeout, 2s);
  EXPECT_EQ(c.Redis.WriteTimeout, 4s);
  EXPECT_EQ(c.Redis.PoolSize, 7);
  EXPECT_EQ(c.Redis.IdleTimeout, 9min);
  EXPECT_EQ(c.Redis.ClaimMinIdleTime, 2min);
  // Fatal, because the lines after it dereference the optional.
  ASSERT_TRUE(c.Redis.TLS.has_value());
  EXPECT_TRUE(c.Redis.TLS->Enabled);
  EXPECT_EQ(c.Redis.TLS->CAFile, "/etc/redis/ca.pem");
  EXPECT_EQ(c.Redis.TLS->CertFile, "/etc/redis/client.pem");
  EXPECT_EQ(c.Redis.TLS->KeyFile, "/etc/redis/client.key");
  EXPECT_TRUE(c.Redis.TLS->InsecureSkipVerify);

  EXPECT_TRUE(c.Auth.StrictAudienceValidation);
  EXPECT_EQ(c.Auth.SessionTimeout, 45min);
  EXPECT_EQ(c.Auth.AdminGroups, (Strings{"ops"}));
  EXPECT_EQ(c.Auth.SupportedScopes, (Strings{"openid", "profile"}));
  EXPECT_EQ(c.Auth.RedirectURIs, (Strings{"http://localhost:3000/callback"}));
  EXPECT_EQ(c.Auth.ResourceURL, "https://proxy.example/mcp");
  // The auth section is flat in YAML but split in the structure: the identity provider's keys land
  // in IDP, the others directly in Auth.
  EXPECT_EQ(c.Auth.IDP.Issuer, "https://idp.example/realms/quorvex");
  EXPECT_EQ(c.Auth.IDP.Audience, (Strings{"proxy", "account"}));
  // The key is called "provider" in the file, the field is Name.
  EXPECT_EQ(c.Auth.IDP.Name, "keycloak");
  EXPECT_EQ(c.Auth.IDP.CacheTTL, 20min);
  EXPECT_EQ(c.Auth.IDP.TokenCacheSize, 0u);  // 0: off
  EXPECT_EQ(c.Auth.IDP.TokenCacheTTL, 90s);
  EXPECT_EQ(c.Auth.IDP.ServerURL, "https://idp.example");
  EXPECT_EQ(c.Auth.IDP.ClientID, "proxy-client");
  EXPECT_EQ(c.Auth.IDP.ClientSecret, "client-secret-value");
  EXPECT_TRUE(c.Auth.IDP.IsDebug);

  EXPECT_EQ(c.Vault.Address, "https://vault.example:8200");
  EXPECT_EQ(c.Vault.Namespace, "team");
  EXPECT_EQ(c.Vault.JWTRole, "proxy-user");
  EXPECT_EQ(c.Vault.Timeout, 5s);
  EXPECT_EQ(c.Vault.MaxRetries, 6);
  EXPECT_TRUE(c.Vault.TLSInsecure);
  EXPECT_EQ(c.Vault.SecretEngine.Type, "kv-custom");
  EXPECT_EQ(c.Vault.SecretEngine.Version, 1);
  EXPECT_EQ(c.Vault.SecretEngine.Path, "kv");

  // An explicit false has to survive the default of true.
  EXPECT_FALSE(c.Telemetry.MetricsEnabled);
  EXPECT_TRUE(c.Telemetry.TracingEnabled);
  EXPECT_EQ(c.Telemetry.MetricsPath, "/prom");
  EXPECT_EQ(c.Telemetry.OTLPEndpoint, "http://otel:4317");
  EXPECT_EQ(c.Telemetry.ServiceVersion, "9.9.9");
  // The text has no key for the service name; the loader sets it, so it equals the value in
  // FillsEveryDefault.
  EXPECT_EQ(c.Telemetry.ServiceName, "proxy");
  EXPECT_EQ(c.Telemetry.Environment, "staging");

  EXPECT_EQ(c.Consul.Address, "consul.internal:8501");
  EXPECT_EQ(c.Consul.Token, "consul-token-value");
  EXPECT_EQ(c.RequestTimeout, 25s);
  EXPECT_EQ(c.SessionTTL, 2h);
  EXPECT_EQ(c.ExecutionURL, "http://exec.internal:8090");
  EXPECT_EQ(c.Monitoring.CacheCleanupInterval, 3min);
  EXPECT_EQ(c.Monitoring.StaleServerCutoff, 20min);
}

TEST_F(LoadConfigTest, DebugSwitchesFollowTheEnvironment) {
  struct Case {
    const char* environment;  // null: key absent
    // The comparison is exact and case-sensitive: "Production" with a capital leaves debug on,
    // just as an absent key does.
    bool wantDebug;
  } cases[] = {{nullptr, true},
               {"development", true},
               {"staging", true},
               {"production", false},
               {"Production", true}};
  for (const auto& c : cases) {
    // A scope for each case, so that the variable of one case does not reach the next.
    EnvScope env;
    if (c.environment) env.Set("MCP_ENVIRONMENT", c.environment);
    Config cfg = MustLoad(kRequired);
    std::string want = c.environment ? c.environment : "";
    EXPECT_EQ(cfg.Server.Debug, c.wantDebug) << want;
    EXPECT_EQ(cfg.Auth.IDP.IsDebug, c.wantDebug) << want;
    // The value is kept as written, "Production" included; just the two debug switches are derived
    // from it.
    EXPECT_EQ(cfg.Environment, want);
    // The logging and telemetry sections must receive the same text as the top level, also when it
    // is empty.
    EXPECT_EQ(cfg.Logging.Environment, want);
    EXPECT_EQ(cfg.Telemetry.Environment, want);
  }
}

// Environment variables over the required file; each case checks one field.
TEST_F(LoadConfigTest, EnvironmentEdgeCases) {
  // Values from the environment are typed by their look before they reach a field. "1" and "0" are
  // first taken as booleans, and the loader must turn them back into the numbers 1 and 0 for a
  // port or a database. The names come in two forms: MCP_ splits at each underscore and wins over
  // the file, MCP__ can name keys that contain underscores but yields to the file.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"short form over the file's port",
       {{"MCP_SERVER_PORT", "9090"}},
       [](const Config& c) {
         EXPECT_EQ(c.Server.Port, 9090);
         EXPECT_EQ(c.Redis.Address, "127.0.0.1:6379");  // the file's other sections stay
       }},
      {"port 1 arrives as a boolean",
       {{"MCP_SERVER_PORT", "1"}},
       [](const Config& c) { EXPECT_EQ(c.Server.Port, 1); }},
      {"database 0 arrives as a boolean",
       {{"MCP_REDIS_DATABASE", "0"}},
       [](const Config& c) { EXPECT_EQ(c.Redis.Database, 0); }},
      {"short-form section keeps the file's other keys",
       {{"MCP_REDIS_DATABASE", "3"}},
       [](const Config& c) {
         EXPECT_EQ(c.Redis.Database, 3);
         // The variable set one key of the section. Had it replaced the section as a whole, the
         // password would be gone and validation would have failed.
         EXPECT_EQ(c.Redis.Password, "redis-pass");
       }},
      {"audience list",
       {{"MCP_AUTH_AUDIENCE", "a, b"}},
       [](const Config& c) {
         // Split at the comma, with the space after it removed: "a, b" gives "a" and "b".
         EXPECT_EQ(c.Auth.IDP.Audience, (Strings{"a", "b"}));
       }},
      {"audience list with a string part",
       {{"MCP_AUTH_AUDIENCE", "1, 2, x"}},
       [](const Config& c) {
         // Parts that look like numbers must still end as strings in a string list, here next to
         // one that is plain text.
         EXPECT_EQ(c.Auth.IDP.Audience, (Strings{"1", "2", "x"}));
       }},
      {"audience list of floats",
       {{"MCP_AUTH_AUDIENCE", "1, 2.5"}},
       [](const Config& c) {
         // Each part keeps its own spelling: 1 stays "1" and does not become "1.0" because its
         // neighbour is a fraction.
         EXPECT_EQ(c.Auth.IDP.Audience, (Strings{"1", "2.5"}));
       }},
      {"audience list of integers",
       {{"MCP_AUTH_AUDIENCE", "1,2"}},
       [](const Config& c) {
         // The same without a space after the comma: two entries, not one value "1,2".
         EXPECT_EQ(c.Auth.IDP.Audience, (Strings{"1", "2"}));
       }},
      {"single output",
       {{"MCP_LOGGING_OUTPUT", "stdout"}},
       [](const Config& c) { EXPECT_EQ(c.Logging.Output, (Strings{"stdout"})); }},
      {"session ttl as a bare number",
       {{"MCP__SESSION_TTL", "3600"}},
       [](const Config& c) { EXPECT_EQ(c.SessionTTL, 3600ns); }},
      {"session ttl with a unit",
       {{"MCP__SESSION_TTL", "1h"}},
       [](const Config& c) { EXPECT_EQ(c.SessionTTL, 1h); }},
      {"metrics off through the implicit form",
       {{"MCP__TELEMETRY_METRICS_ENABLED", "false"}},
       [](const Config& c) { EXPECT_FALSE(c.Telemetry.MetricsEnabled); }},
      {"vault timeout in short form",
       {{"MCP_VAULT_TIMEOUT", "45s"}},
       [](const Config& c) { EXPECT_EQ(c.Vault.Timeout, 45s); }},
      {"consul token in short form",
       {{"MCP_CONSUL_TOKEN", "t"}},
       [](const Config& c) { EXPECT_EQ(c.Consul.Token, "t"); }},
      {"execution url in implicit form",
       {{"MCP__EXECUTION_URL", "http://e:1"}},
       [](const Config& c) { EXPECT_EQ(c.ExecutionURL, "http://e:1"); }},
  };
  for (const auto& c : cases) {
    // Names the case in each failure, including those raised inside the check function.
    SCOPED_TRACE(c.name);
    EnvScope env;
    // All variables of a case are set before the load, which reads file and environment together.
    for (const auto& [k, v] : c.vars) env.Set(k, v);
    c.check(MustLoad(kRequired));
  }
}

TEST_F(LoadConfigTest, ClientIdComesFromTheImplicitFormUnlessTheFileSetsIt) {
  // Flow style, with each section on one line, so that a case can add the client id by replacing
  // the opening of the auth line.
  const std::string withoutClientId = R"(
server: {port: 8080}
redis: {address: "127.0.0.1:6379", password: p}
auth: {resource_url: "http://localhost:8080/mcp"}
vault: {address: "http://127.0.0.1:8200", namespace: q}
)";
  struct Case {
    // The short form splits at each underscore, so MCP_AUTH_CLIENT_ID names auth.client.id and not
    // auth.client_id. Alone it therefore leaves the client id unset, and validation fails. The
    // implicit form reaches the key, but the file has precedence over it.
    const char* name;
    bool fileSetsIt;  // auth.client_id: from-file
    const char* shortForm;
    const char* implicitForm;
    const char* want;  // null: validation fails
  } cases[] = {
      {"short form alone is another key", false, "from-short", nullptr, nullptr},
      {"implicit form", false, nullptr, "from-implicit", "from-implicit"},
      {"file over implicit form", true, nullptr, "from-implicit", "from-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env;
    if (c.shortForm) env.Set("MCP_AUTH_CLIENT_ID", c.shortForm);
    if (c.implicitForm) env.Set("MCP__AUTH_CLIENT_ID", c.implicitForm);
    std::string yaml = withoutClientId;
    // 7 is the length of "auth: {": the opening is replaced by itself with the client id as its
    // first key, which gives "auth: {client_id: from-file, resource_url: ...".
    if (c.fileSetsIt) yaml.replace(yaml.find("auth: {"), 7, "auth: {client_id: from-file, ");
    auto cfg = Load(yaml.c_str());
    if (c.want) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
      EXPECT_EQ(cfg->Auth.IDP.ClientID, c.want);
    } else {
      ASSERT_FALSE(cfg.ok());
      // The same text as for a client id that was left out altogether: nothing hints at the
      // variable that missed its key.
      EXPECT_EQ(cfg.error().Message(), "config validation failed: auth client id is required");
    }
  }
}

TEST_F(LoadConfigTest, MetricsFollowTheKeyOnlyWhenItIsSet) {
  std::string off = std::string(kRequired) + "telemetry:\n  metrics_enabled: false\n";
  std::string on = std::string(kRequired) + "telemetry:\n  metrics_enabled: true\n";
  // The telemetry section is present but does not mention metrics. The default must depend on the
  // key itself and not on whether its section exists.
  std::string unrelated = std::string(kRequired) + "telemetry:\n  tracing_enabled: false\n";
  EXPECT_FALSE(MustLoad(off.c_str()).Telemetry.MetricsEnabled);
  EXPECT_TRUE(MustLoad(on.c_str()).Telemetry.MetricsEnabled);
  EXPECT_TRUE(MustLoad(unrelated.c_str()).Telemetry.MetricsEnabled);
}

TEST_F(LoadConfigTest, SessionTTLInTheFile) {
  // A bare number is a count of nanoseconds, so 3600 is 3.6 microseconds and not an hour; a longer
  // time needs its unit, as in "1h".
  std::string bare = std::string(kRequired) + "session_ttl: 3600\n";
  std::string unit = std::string(kRequired) + "session_ttl: 1h\n";
  std::string forever = std::string(kRequired) + "session_ttl: 0\n";
  EXPECT_EQ(MustLoad(bare.c_str()).SessionTTL, 3600ns);
  EXPECT_EQ(MustLoad(unit.c_str()).SessionTTL, 1h);
  // Only an explicit zero keeps sessions for good; unset is a day.
  EXPECT_EQ(MustLoad(forever.c_str()).SessionTTL, 0s);
  EXPECT_EQ(MustLoad(kRequired).SessionTTL, 24h);
}

TEST_F(LoadConfigTest, UpstreamSessionMode) {
  auto with = [](const char* mode) {
    return std::string(kRequired) + "mcp:\n  upstream_sessions: " + mode + "\n";
  };
  EXPECT_EQ(MustLoad(with("per_call").c_str()).MCP.UpstreamSessions, UpstreamSessionMode::PerCall);
  EXPECT_EQ(MustLoad(with("per_client_session").c_str()).MCP.UpstreamSessions,
            UpstreamSessionMode::PerClientSession);
  // Uses Load, as MustLoad would record the expected failure as one of the test.
  auto bad = Load(with("per_request").c_str());
  ASSERT_FALSE(bad.ok());
  // A wrong mode is refused and not replaced by the default per_call; the message quotes the value
  // and names both accepted ones.
  EXPECT_EQ(bad.error().Message(),
            "config validation failed: invalid mcp.upstream_sessions: \"per_request\" (per_call "
            "or per_client_session)");
}

TEST_F(LoadConfigTest, SentinelSettingsFromTheFileAndTheEnvironment) {
  std::string file = kRequired;
  const std::string password = "  password: redis-pass\n";
  // Goes in right after the password line, indented by two spaces, so the block becomes part of
  // the redis section.
  file.insert(file.find(password) + password.size(),
              "  sentinel:\n    master_name: quorvex\n"
              "    addresses: [sentinel-a:26379, sentinel-b:26379]\n    password: s-pass\n");
  auto fromFile = MustLoad(file.c_str());
  // Fatal, because the checks that follow dereference the optional.
  ASSERT_TRUE(fromFile.Redis.Sentinel.has_value());
  EXPECT_EQ(fromFile.Redis.Sentinel->MasterName, "quorvex");
  EXPECT_EQ(fromFile.Redis.Sentinel->Addresses,
            (std::vector<std::string>{"sentinel-a:26379", "sentinel-b:26379"}));
  EXPECT_EQ(fromFile.Redis.Sentinel->Password, "s-pass");

  // Has to come before the variables are set below: they stay in force for the rest of the test
  // and would create the section.
  EXPECT_FALSE(MustLoad(kRequired).Redis.Sentinel.has_value());

  // The two forms work together here. MASTER_NAME has an underscore inside one key, which just the
  // implicit form can express; ADDRESSES is a single word, so the short form reaches it. Both must
  // end in the same sentinel section.
  env_.Set("MCP__REDIS_SENTINEL_MASTER_NAME", "from-env");
  env_.Set("MCP_REDIS_SENTINEL_ADDRESSES", "s1:26379, s2:26379");
  auto fromEnv = MustLoad(kRequired);
  ASSERT_TRUE(fromEnv.Redis.Sentinel.has_value());
  EXPECT_EQ(fromEnv.Redis.Sentinel->MasterName, "from-env");
  EXPECT_EQ(fromEnv.Redis.Sentinel->Addresses, (std::vector<std::string>{"s1:26379", "s2:26379"}));
  // The password for the sentinels is optional: it stays empty and the configuration is still
  // valid. It is separate from the password of the Redis nodes, which the required text sets.
  EXPECT_EQ(fromEnv.Redis.Sentinel->Password, "");
}

TEST_F(LoadConfigTest, ReportsFailuresWrapped) {
  struct Case {
    const char* name;
    const char* yaml;  // at proxy.yaml; null: no file
    // Just the beginning is compared, since the YAML parser's text goes on with a line number and
    // its own wording. The prefixes show two routes: a file that cannot be parsed carries the
    // chain of loading steps, while settings that were read but are wrong fail in validation. A
    // missing file is no loading error, so the first case fails in validation as well.
    std::string wantPrefix;
  } cases[] = {
      {"no files and no environment", nullptr,
       "config validation failed: auth client id is required"},
      {"YAML syntax error", "server:\n  port: [8080\n",
       "failed to load proxy configuration: failed to load configuration for proxy: failed to "
       "load from source: error reading configuration file: yaml: line "},
      {"port out of range", "server: {port: 70000}\nauth: {client_id: c}\n",
       "config validation failed: invalid server port: 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env;
    WorkDir dir;  // a fresh directory per case: no proxy.yaml, no docker/ fallback
    if (c.yaml) dir.Write("proxy.yaml", c.yaml);
    // The name is relative, so it is looked up in the directory of this case, the latest WorkDir
    // to be made, and not in the fixture's.
    auto cfg = LoadConfig(common::logger::Logger::Nop(), "proxy.yaml");
    ASSERT_FALSE(cfg.ok());
    // substr also copes with a message shorter than the prefix: it returns what there is, and the
    // comparison fails with the full text shown.
    EXPECT_EQ(cfg.error().Message().substr(0, c.wantPrefix.size()), c.wantPrefix)
        << cfg.error().Message();
  }
}

TEST_F(LoadConfigTest, NeverLogsSecrets) {
  // Shared by both loads, so the search below covers what was logged on success and on failure.
  auto sink = std::make_shared<CaptureSink>();
  auto logger = quorvex::testing::CaptureLogger(sink);
  dir_.Write("proxy.yaml", kEveryKey);
  auto ok = LoadConfig(logger, "proxy.yaml");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // A broken file whose bad line holds a secret: neither the log nor the error may show it.
  dir_.Write("broken.yaml", "redis:\n  password: [redis-pass\n");
  // The list is left open, so the parser fails at the very line with the password, where a message
  // that quoted its source would expose it.
  auto broken = LoadConfig(logger, "broken.yaml");
  ASSERT_FALSE(broken.ok());

  auto lines = sink->Lines();
  // Without a single captured line the search below would pass without having tested anything.
  ASSERT_FALSE(lines.empty());
  // The values of the password, the client secret and the Consul token in kEveryKey; when these
  // values change there, they must change here too. The broken file holds just the first of them.
  for (const char* secret : {"redis-pass", "client-secret-value", "consul-token-value"}) {
    for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(broken.error().Message().find(secret), std::string::npos);
  }
}

TEST(ValidateConfig, ChecksInOrder) {
  // Built by hand and not loaded, so no defaults are filled in: metrics have to be switched on
  // here, or the path cases would be skipped by the validation.
  auto valid = [] {
    Config c;
    c.Auth.IDP.ClientID = "client";
    c.Server.Port = 8080;
    c.Redis.Address = "127.0.0.1:6379";
    c.Redis.Password = "p";
    c.Auth.ResourceURL = "http://localhost:8080/mcp";
    c.Vault.Address = "http://127.0.0.1:8200";
    c.Vault.Namespace = "quorvex";
    c.Telemetry.MetricsEnabled = true;
    c.Telemetry.MetricsPath = "/metrics";
    return c;
  };
  // Validation returns its first failure, and the cases that break two things pin the order:
  // client id, port, Redis, resource URL, Vault. Someone who moves a check changes which message a
  // user sees first and will fail one of these. The port cases sit on both sides of the limits: 0
  // and 65536 are refused, 1 and 65535 accepted.
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;  // null: valid
  } cases[] = {
      {"valid", [](Config&) {}, nullptr},
      {"everything missing", [](Config& c) { c = Config{}; }, "auth client id is required"},
      {"client id first", [](Config& c) { c.Auth.IDP.ClientID.clear(), c.Server.Port = 0; },
       "auth client id is required"},
      {"port 0", [](Config& c) { c.Server.Port = 0; }, "invalid server port: 0"},
      {"port 65536", [](Config& c) { c.Server.Port = 65536; }, "invalid server port: 65536"},
      {"negative port", [](Config& c) { c.Server.Port = -1; }, "invalid server port: -1"},
      {"port 1", [](Config& c) { c.Server.Port = 1; }, nullptr},
      {"port 65535", [](Config& c) { c.Server.Port = 65535; }, nullptr},
      {"port before redis", [](Config& c) { c.Server.Port = 0, c.Redis.Address.clear(); },
       "invalid server port: 0"},
      {"redis address", [](Config& c) { c.Redis.Address.clear(); },
       "invalid redis config, address and password required"},
      {"redis password", [](Config& c) { c.Redis.Password.clear(); },
       "invalid redis config, address and password required"},
      {"sentinels instead of an address",
       [](Config& c) {
         // With sentinels named, the fixed address may be left out, since the master is found
         // through them.
         c.Redis.Address.clear();
         c.Redis.Sentinel = common::redis::SentinelConfig{"quorvex", {"127.0.0.1:26379"}, ""};
       },
       nullptr},
      {"sentinel without addresses",
       [](Config& c) {
         // The address is still valid in this case and the next, yet they fail: a sentinel section
         // that is present must be complete, it is not ignored in favour of the address.
         c.Redis.Sentinel = common::redis::SentinelConfig{"quorvex", {}, ""};
       },
       "invalid redis sentinel config, master name and sentinel addresses required"},
      {"sentinel without a master name",
       [](Config& c) {
         c.Redis.Sentinel = common::redis::SentinelConfig{"", {"127.0.0.1:26379"}, ""};
       },
       "invalid redis sentinel config, master name and sentinel addresses required"},
      {"sentinels still need the nodes' password",
       [](Config& c) {
         // Sentinels stand in for the address but not for the password. Nor may the last field,
         // the sentinels' own password, make up for it; it is empty here.
         c.Redis.Address.clear(), c.Redis.Password.clear();
         c.Redis.Sentinel = common::redis::SentinelConfig{"quorvex", {"127.0.0.1:26379"}, ""};
       },
       "invalid redis config, address and password required"},
      {"redis before resource url",
       [](Config& c) { c.Redis.Password.clear(), c.Auth.ResourceURL.clear(); },
       "invalid redis config, address and password required"},
      {"resource url", [](Config& c) { c.Auth.ResourceURL.clear(); },
       "auth resource url is required"},
      {"resource url before vault",
       [](Config& c) { c.Auth.ResourceURL.clear(), c.Vault.Address.clear(); },
       "auth resource url is required"},
      {"vault address", [](Config& c) { c.Vault.Address.clear(); },
       "invalid config, vault address and namespace are required"},
      {"vault namespace", [](Config& c) { c.Vault.Namespace.clear(); },
       "invalid config, vault address and namespace are required"},
      {"trusted proxies",
       [](Config& c) {
         // Both accepted kinds in one list: a CIDR range and a single address, IPv6 included.
         c.Server.TrustedProxies = {"10.0.0.0/8", "::1"};
       },
       nullptr},
      {"bad trusted proxy",
       [](Config& c) {
         // The good entry comes first, so the check must go through the whole list; the message
         // quotes the entry that failed. Host names are not resolved.
         c.Server.TrustedProxies = {"10.0.0.0/8", "lb-1"};
       },
       "invalid server.trusted_proxies: invalid trusted proxy \"lb-1\": not an address or CIDR "
       "range"},
      {"negative connection cap", [](Config& c) { c.Server.MaxConnections = -1; },
       "invalid server.max_connections: -1"},
      {"negative body memory", [](Config& c) { c.Server.MaxBodyMemory = -1; },
       "invalid server.max_body_memory: -1"},
      {"metrics path", [](Config& c) { c.Telemetry.MetricsPath = "/prom"; }, nullptr},
      {"metrics path without a slash", [](Config& c) { c.Telemetry.MetricsPath = "metrics"; },
       "invalid telemetry metrics path \"metrics\": it must begin with \"/\""},
      {"metrics path of a route", [](Config& c) { c.Telemetry.MetricsPath = "/health"; },
       "invalid telemetry metrics path \"/health\": the route /health serves it"},
      {"metrics path a route pattern matches",
       [](Config& c) { c.Telemetry.MetricsPath = "/v1/user/secrets/metrics"; },
       "invalid telemetry metrics path \"/v1/user/secrets/metrics\": the route "
       "/v1/user/secrets/:serverId serves it"},
      {"metrics path with a parameter", [](Config& c) { c.Telemetry.MetricsPath = "/m/:x"; },
       "invalid telemetry metrics path \"/m/:x\": a segment may not begin with ':' or '*'"},
      {"any metrics path when metrics are off",
       [](Config& c) {
         // "/health" is refused above while metrics are on. Once they are off the path is not
         // used, so it is not checked either.
         c.Telemetry.MetricsEnabled = false;
         c.Telemetry.MetricsPath = "/health";
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // A new valid structure for each case, so that one case's damage does not carry over to the
    // next.
    Config cfg = valid();
    c.change(cfg);
    // The error object converts to true when it holds a failure; accepted configurations return
    // one that converts to false.
    auto err = validateConfig(cfg);
    if (c.want) {
      EXPECT_EQ(err.Message(), c.want) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    }
  }
}

// The files that ship with the proxy load as they are.
TEST(ShippedConfiguration, LoadsAndValidates) {
  EnvScope env;
  // QUORVEX_SOURCE_DIR is a string literal, joined here with the path after it, so this load does
  // not depend on the working directory. Errors are the point of this one; the values are checked
  // for the example file below.
  auto full = LoadConfig(common::logger::Logger::Nop(), QUORVEX_SOURCE_DIR "/config/proxy.yaml");
  ASSERT_TRUE(full.ok()) << full.error().Message();

  // The example file is the fallback, found relative to the working directory.
  auto previous = std::filesystem::current_path();
  // The fallback's path is relative, so the test has to stand in the source tree while it loads.
  // This changes the directory of the whole process.
  std::filesystem::current_path(QUORVEX_SOURCE_DIR);
  auto sink = std::make_shared<CaptureSink>();
  // An empty name stands for no file chosen by the user, which leads the loader to the example.
  auto example = LoadConfig(quorvex::testing::CaptureLogger(sink), "");
  // Put back before the first assertion on the result: a fatal one leaves the test at once, and
  // later tests would then run in the source tree.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(example.ok()) << example.error().Message();
  EXPECT_EQ(example->Server.Host, "localhost");
  EXPECT_EQ(example->Server.Port, 8080);
  EXPECT_EQ(example->Redis.Address, "127.0.0.1:6379");
  EXPECT_EQ(example->Vault.Address, "http://127.0.0.1:8200");
  EXPECT_EQ(example->Vault.Namespace, "quorvex");
  EXPECT_EQ(example->Consul.Address, "127.0.0.1:8500");
  EXPECT_EQ(example->ExecutionURL, "http://127.0.0.1:8090");
  EXPECT_EQ(example->Auth.IDP.Issuer, "http://127.0.0.1:8180/realms/quorvex");
  EXPECT_EQ(example->Auth.ResourceURL, "http://localhost:8080/mcp");
  EXPECT_EQ(example->Environment, "development");
  // Differs from the default of 24 hours, so it shows that the value really came from the example
  // file.
  EXPECT_EQ(example->SessionTTL, 1h);
  bool usedExample = false;
  for (const auto& e : sink->Entries()) {
    // Collected over all entries, as other messages may come before or after it. The message
    // proves which file was used; equal values alone would not.
    usedExample |= e.at("msg") == "Using example configuration as default";
  }
  EXPECT_TRUE(usedExample);
}

}  // namespace
}  // namespace quorvex::proxy::config
