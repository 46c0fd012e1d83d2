// The configuration check: every error of a file and of the environment over it, listed with the
// key it concerns, and the settings nothing reads.
#include "proxy/config/config_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/config/config_fixtures.hpp"

namespace quorvex::proxy::config {
namespace {

using quorvex::testing::EnvScope;
using quorvex::testing::WorkDir;
using Strings = std::vector<std::string>;

constexpr const char* kValid = R"(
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

// Whether some line of `lines` contains every one of `parts`.
bool HasLine(const Strings& lines, const Strings& parts) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](const std::string& p) { return line.find(p) != std::string::npos; });
  });
}

std::string Show(const CheckReport& r) {
  std::string s = "errors:";
  for (const auto& e : r.Errors) s += "\n  " + e;
  s += "\nwarnings:";
  for (const auto& w : r.Warnings) s += "\n  " + w;
  return s;
}

class ConfigCheckTest : public ::testing::Test {
 protected:
  CheckReport Check(const std::string& yaml, const std::string& name = "proxy.yaml") {
    return CheckConfig(dir_.Write(name, yaml));
  }

  EnvScope env_;
  WorkDir dir_;
};

TEST_F(ConfigCheckTest, TheShippedFilesAreValidAndEverySettingInThemIsKnown) {
  // config/proxy.yaml lists every setting; the package's default leaves the Redis password to
  // its secrets file.
  env_.Set("MCP_REDIS_PASSWORD", "from-the-secrets-file");
  for (const char* file : {"/config/proxy.yaml", "/deploy/proxy.yaml", "/config/dev.yaml"}) {
    auto r = CheckConfig(std::string(QUORVEX_SOURCE_DIR) + file);
    EXPECT_TRUE(r.Errors.empty() && r.Warnings.empty()) << file << "\n" << Show(r);
  }
}

TEST_F(ConfigCheckTest, EveryUnreadableSettingIsNamedNotOnlyTheFirst) {
  auto r = Check(std::string(kValid) + R"(
logging:
  level: loud
  output: {file: x}
request_timeout: soon
monitoring:
  cache_cleanup_interval: [1, 2]
mcp:
  upstream_sessions: per_request
vault_extra: 1
)");
  // The loader alone would read the first three as their defaults without a word.
  EXPECT_TRUE(HasLine(r.Errors, {"request_timeout", "cannot convert string value to duration"}))
      << Show(r);
  EXPECT_TRUE(HasLine(r.Errors, {"monitoring.cache_cleanup_interval", "list"})) << Show(r);
  EXPECT_TRUE(HasLine(r.Errors, {"logging.output", "map"})) << Show(r);
  EXPECT_TRUE(HasLine(r.Errors, {"logging.level", "unrecognized level", "loud"})) << Show(r);
  EXPECT_TRUE(HasLine(r.Errors, {"invalid mcp.upstream_sessions", "per_request"})) << Show(r);
  EXPECT_EQ(r.Errors.size(), 5u) << Show(r);
  EXPECT_TRUE(HasLine(r.Warnings, {"unknown setting vault_extra"})) << Show(r);
}

TEST_F(ConfigCheckTest, EveryFailedValidationIsListed) {
  auto r = Check(R"(
server:
  port: eighty
  max_connections: -1
  trusted_proxies: [10.0.0.0/33]
redis:
  address: 127.0.0.1:6379
telemetry:
  metrics_path: /health
)");
  for (const Strings& parts : std::vector<Strings>{
           {"server.port", "cannot convert string value to int"},
           {"auth client id is required"},
           {"invalid server port: 0"},
           {"invalid redis config, address and password required"},
           {"auth resource url is required"},
           {"invalid config, vault address and namespace are required"},
           {"invalid server.trusted_proxies"},
           {"invalid server.max_connections: -1"},
           {"invalid telemetry metrics path \"/health\""},
       }) {
    EXPECT_TRUE(HasLine(r.Errors, parts)) << parts[0] << "\n" << Show(r);
  }
}

TEST_F(ConfigCheckTest, TheEnvironmentIsCheckedOverTheFile) {
  struct Case {
    Strings env;  // name, value, name, value, ...
    Strings error;
    Strings warning;
  } cases[] = {
      // A short-form variable wins over the file, so its bad value is the one read.
      {{"MCP_SERVER_PORT", "99999"}, {"invalid server port: 99999"}, {}},
      {{"MCP_VAULT_TIMEOUT", "a while"}, {"vault.timeout", "cannot convert"}, {}},
      // The implicit form fills keys that the file leaves out.
      {{"MCP__SERVER_SHUTDOWN_GRACE", "later"}, {"server.shutdown_grace", "cannot convert"}, {}},
      {{"MCP__REDIS_TLS_INSECURE_SKIP_VERIFY", "maybe"},
       {"redis.tls.insecure_skip_verify", "cannot convert"},
       {}},
      // The short form cannot reach a key with "_" inside a segment.
      {{"MCP_AUTH_CLIENT_SECRET", "s3cret"},
       {},
       {"MCP_AUTH_CLIENT_SECRET sets the unknown setting auth.client.secret"}},
      {{"MCP__AUTH_CLIENT_SCRET", "s3cret"}, {}, {"MCP__AUTH_CLIENT_SCRET names no setting"}},
      // A valid override is neither an error nor a warning.
      {{"MCP_SERVER_PORT", "9090", "MCP__SERVER_IDLE_TIMEOUT", "1m"}, {}, {}},
  };
  for (const auto& c : cases) {
    EnvScope scope;
    for (std::size_t i = 0; i + 1 < c.env.size(); i += 2) scope.Set(c.env[i], c.env[i + 1]);
    auto r = Check(kValid);
    std::string label = c.env[0] + "\n" + Show(r);
    if (c.error.empty()) {
      EXPECT_TRUE(r.Errors.empty()) << label;
    } else {
      EXPECT_TRUE(HasLine(r.Errors, c.error)) << label;
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(r.Warnings.empty()) << label;
    } else {
      EXPECT_TRUE(HasLine(r.Warnings, c.warning)) << label;
    }
    // Values never appear: they may be secrets.
    EXPECT_FALSE(HasLine(r.Errors, {"s3cret"}) || HasLine(r.Warnings, {"s3cret"})) << label;
  }
}

TEST_F(ConfigCheckTest, AFileThatCannotBeReadEndsTheCheckWithItsReason) {
  struct Case {
    std::string name;
    std::string content;
    Strings error;
  } cases[] = {
      {"proxy.yaml", "server: [unclosed\n", {"error reading configuration file"}},
      {"proxy.toml", "port = 1\n", {"unsupported file type: toml"}},
  };
  for (const auto& c : cases) {
    auto r = Check(c.content, c.name);
    EXPECT_TRUE(HasLine(r.Errors, c.error)) << c.name << "\n" << Show(r);
    EXPECT_EQ(r.Errors.size(), 1u) << Show(r);
  }
  // Unlike the start, the check does not fall back to the example file.
  dir_.Write("docker/proxy.example.yaml", kValid);
  auto missing = CheckConfig("absent.yaml");
  EXPECT_TRUE(HasLine(missing.Errors, {"cannot read the configuration file", "absent.yaml"}))
      << Show(missing);
}

TEST_F(ConfigCheckTest, SecretsInTheFileNeverAppearInTheReport) {
  auto r = Check(R"(
server:
  port: 8080
redis:
  address: 127.0.0.1:6379
  password: [hunter2, x]
auth:
  client_id: c
  resource_url: http://localhost/mcp
  client_secret: {value: hunter2}
vault:
  address: http://127.0.0.1:8200
  namespace: q
consul:
  token: [hunter2]
)");
  EXPECT_TRUE(HasLine(r.Errors, {"redis.password"})) << Show(r);
  EXPECT_TRUE(HasLine(r.Errors, {"auth.client_secret"})) << Show(r);
  EXPECT_TRUE(HasLine(r.Errors, {"consul.token"})) << Show(r);
  EXPECT_FALSE(HasLine(r.Errors, {"hunter2"})) << Show(r);
}

}  // namespace
}  // namespace quorvex::proxy::config
