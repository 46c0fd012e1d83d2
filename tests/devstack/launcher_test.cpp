/*
 * Runs the devstack as a separate program and drives it through the launcher that other tests use.
 * The tests start it on free ports, take the addresses from the launcher, and check effects over
 * plain HTTP or with the proxy's own token validator. Beyond the three services, the program's
 * contract as a process is covered: exit codes, messages on stderr, reaction to signals, and the
 * shell script that fetches tokens. Most steps in the long first test build on the state left by
 * earlier ones, so their order matters.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/array.hpp>

#include "common/auth/http_key_set_fetcher.hpp"
#include "common/auth/idp.hpp"
#include "common/json/json.hpp"
#include "support/devstack.hpp"

namespace quorvex::testing {
namespace {

namespace json = boost::json;

// The proxy's validator against the launched identity provider.
class Validator {
 public:
  // The issuer must be the one the running program reports, because it carries the port and is
  // compared with the "iss" claim.
  explicit Validator(const std::string& issuer) {
    common::auth::IDP settings;
    settings.Issuer = issuer;
    settings.Audience = {"quorvex-proxy"};
    settings.CacheTTL = std::chrono::minutes(1);
    provider_ = *common::auth::NewAuthProvider(settings);
  }
  ~Validator() { provider_.reset(); }  // before the thread whose context its client used
  // The validation may need to fetch keys over HTTP, so it is run on the I/O thread and its result
  // is handed back to the test.
  common::Result<common::auth::Claims> operator()(const std::string& token) {
    auto ctx = common::Context::Background();
    return io_.Run(provider_->ValidateToken(ctx, token));
  }

 private:
  // Declared ahead of the provider, so it is destroyed after it: members are destroyed in reverse
  // order of declaration.
  TestIoThread io_;
  std::shared_ptr<common::auth::Provider> provider_;
};

// A body that does not parse becomes JSON null, so callers that index into it fail at that point
// instead of needing a check of their own.
json::value ParseBody(const common::http::ClientResponse& r) {
  auto v = common::json::Parse(r.Body);
  return v.ok() ? *v : json::value(nullptr);
}

// One pass through all three services in the order the proxy would meet them: a token, a Vault
// login with it, then discovery in Consul. A single launch is shared, so later parts rely on the
// earlier token, signing key and registrations.
TEST(DevstackLauncherTest, ServesTheThreeStandInsOnFreePorts) {
  Devstack stack;
  EXPECT_EQ(stack.Issuer(), stack.IdpURL() + "/realms/quorvex");
  EXPECT_EQ(stack.JWKSURI(), stack.Issuer() + "/protocol/openid-connect/certs");
  EXPECT_NE(stack.VaultURL(), stack.ConsulURL());

  // Tokens from the claims record verify with the published keys.
  Validator validate(stack.Issuer());
  std::string token = stack.MintToken({.Subject = "alice",
                                       .UserID = "u-alice",
                                       .Email = "alice@example.test",
                                       .Groups = {"team-a"},
                                       .TTLSeconds = 300});
  auto claims = validate(token);
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->Subject, "alice");
  EXPECT_EQ(claims->UserID, "u-alice");
  EXPECT_EQ(claims->Group, std::vector<std::string>{"team-a"});
  // The ttl of -10 makes a token whose expiry is already ten seconds past when it is minted.
  auto expired = validate(stack.MintToken({.Subject = "alice", .TTLSeconds = -10}));
  EXPECT_FALSE(expired.ok());

  // Rotation through the launcher.
  auto ids = stack.KeyIDs();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(stack.SigningKeyID(), ids[0]);
  // The switch stays in force for the rest of the test, so each token minted from here on is
  // signed by the second key.
  stack.UseSigningKey(ids[1]);
  EXPECT_EQ(stack.SigningKeyID(), ids[1]);
  EXPECT_TRUE(validate(stack.MintToken({.Subject = "alice"})).ok());

  // Vault: login, write, read back with the namespace header the proxy sends.
  auto login = stack.VaultLogin(token);
  EXPECT_FALSE(login.ClientToken.empty());
  // The first login used a token of the first key and this one a token of the second. The entity
  // must depend on the subject alone.
  EXPECT_EQ(stack.VaultLogin(stack.MintToken({.Subject = "alice"})).EntityID, login.EntityID);
  std::string path = "users/" + login.EntityID + "/servers/srv-1";
  stack.VaultWrite(login.ClientToken, path, json::object{{"API_KEY", "k"}});
  auto read = stack.Call(
      "GET", stack.VaultURL() + "/v1/secret/data/" + path, "",
      {{"X-Vault-Token", login.ClientToken}, {"X-Vault-Namespace", stack.VaultNamespace()}});
  ASSERT_EQ(read.StatusCode, 200) << read.Body;
  EXPECT_EQ(ParseBody(read).at("data").at("data").at("API_KEY").as_string(), "k");

  stack.SealVault(true);
  // A sealed Vault answers its health check with 503, unless the caller picks the status with
  // sealedcode, as the next line does.
  EXPECT_EQ(stack.Call("GET", stack.VaultURL() + "/v1/sys/health").StatusCode, 503);
  EXPECT_EQ(stack.Call("GET", stack.VaultURL() + "/v1/sys/health?sealedcode=200").StatusCode, 200);
  EXPECT_THROW(stack.VaultLogin(token), std::runtime_error);
  stack.SealVault(false);
  EXPECT_EQ(stack.Call("GET", stack.VaultURL() + "/v1/sys/health").StatusCode, 200);

  // Consul: MCP server instances as discovery reads them, failed and removed.
  std::string a = stack.RegisterMCPServer(
      {.Name = "weather", .ServerID = "srv-1", .Port = 9001, .Groups = "team-a"});
  std::string b = stack.RegisterMCPServer(
      {.Name = "weather", .ServerID = "srv-1", .Port = 9002, .RequiresSecrets = true});
  // The instance ID is built from the name and port, so "weather" on 9001 and on 9002 become two
  // instances of one service.
  EXPECT_EQ(a, "mcp-weather-server-9001");
  // Asks for the service with the "passing" filter and returns instance IDs in the order of the
  // answer. It queries anew on each call, so it shows the effect of the step just before it.
  auto passing = [&] {
    auto r = stack.Call("GET", stack.ConsulURL() + "/v1/health/service/mcp-weather-server?passing");
    std::vector<std::string> ids;
    auto entries = ParseBody(r);
    for (const auto& e : entries.as_array()) {
      ids.emplace_back(e.at("Service").at("ID").as_string());
    }
    return ids;
  };
  EXPECT_EQ(passing(), (std::vector<std::string>{a, b}));
  stack.SetInstanceHealth(a, "critical");
  EXPECT_EQ(passing(), std::vector<std::string>{b});
  stack.DeregisterService(b);
  EXPECT_EQ(passing(), std::vector<std::string>{});

  auto services = ParseBody(stack.Call("GET", stack.ConsulURL() + "/v1/catalog/services"));
  EXPECT_EQ(services.at("mcp-weather-server"), json::array{"quorvex-mcp-server"});
  // Without the filter the critical instance is listed again. As b was deregistered, entry 0 is a,
  // which left RequiresSecrets unset and therefore reports "false".
  auto entry =
      ParseBody(stack.Call("GET", stack.ConsulURL() + "/v1/health/service/mcp-weather-server"));
  auto& meta = entry.at(0).at("Service").at("Meta").as_object();
  EXPECT_EQ(meta.at("server_name").as_string(), "weather");
  EXPECT_EQ(meta.at("server_id").as_string(), "srv-1");
  EXPECT_EQ(meta.at("groups").as_string(), "team-a");
  EXPECT_EQ(meta.at("requires_secrets").as_string(), "false");
}

TEST(DevstackLauncherTest, ConsulTokenIsPassedAndRequired) {
  Devstack stack({.ConsulToken = "acl-token"});
  // No token is given here although the server demands one, so the launcher has to add the
  // configured token to its own calls.
  stack.RegisterMCPServer({.Name = "files", .ServerID = "srv-2", .Port = 9100});
  auto anonymous = stack.Call("GET", stack.ConsulURL() + "/v1/catalog/services");
  EXPECT_EQ(anonymous.StatusCode, 403);
  auto with_token = stack.Call("GET", stack.ConsulURL() + "/v1/catalog/services", "",
                               {{"X-Consul-Token", "acl-token"}});
  ASSERT_EQ(with_token.StatusCode, 200);
  EXPECT_TRUE(ParseBody(with_token).as_object().contains("mcp-files-server"));
}

TEST(DevstackLauncherTest, ProgramStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // A fresh program for each signal, because the previous one has already exited.
    Devstack stack;
    // A request in flight must not keep the program from stopping.
    stack.Call("GET", stack.VaultURL() + "/v1/sys/health");
    stack.Process().Signal(sig);
    auto status = stack.Process().Wait(std::chrono::seconds(10));
    // No value means the program was still running after ten seconds. This must be fatal, since
    // the status is dereferenced next.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << stack.Process().Stderr();
    EXPECT_NE(stack.Process().Stderr().find("Stopping the devstack"), std::string::npos);
  }
}

TEST(DevstackLauncherTest, ProgramRefusesBadFlagsAndBusyPorts) {
  // Runs the program with the given flags and returns its exit status and stderr. If it has not
  // finished after 30 seconds the status is -1, which matches none of the expected codes.
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), ProgramPath("quorvex-devstack"));
    ChildProcess p({.args = args});
    auto status = p.Wait(std::chrono::seconds(30));
    return std::make_pair(status.value_or(-1), p.Stderr());
  };
  // Exit code 2 stands for a usage error: a port that is not a number, one above 65535, an unknown
  // flag, and a flag without its value.
  EXPECT_EQ(run({"--idp-port", "http"}).first, 2);
  EXPECT_EQ(run({"--vault-port", "70000"}).first, 2);
  EXPECT_EQ(run({"--no-such-flag", "1"}).first, 2);
  EXPECT_EQ(run({"--consul-port"}).first, 2);

  Devstack first;
  // Takes what follows the last colon, so a URL ending in ":8500" yields "8500". The first colon
  // belongs to the scheme and would not do.
  std::string busy = first.ConsulURL().substr(first.ConsulURL().rfind(':') + 1);
  // The other two ports are 0, so only the Consul port can clash, and the message has to name that
  // service. Exit code 1 sets this apart from bad flags.
  auto [status, err] = run({"--idp-port", "0", "--vault-port", "0", "--consul-port", busy});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("consul"), std::string::npos) << err;
  EXPECT_NE(err.find("already in use"), std::string::npos) << err;
}

TEST(DevstackLauncherTest, TokenScriptMintsFromTheRunningProvider) {
  Devstack stack;
  // Runs the script through bash from the source tree and keeps stdout and stderr apart, as
  // callers are expected to capture stdout as the token.
  auto script = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/bash", std::string(QUORVEX_SOURCE_DIR) + "/scripts/token.sh"});
    ChildProcess p({.args = args});
    auto status = p.Wait(std::chrono::seconds(30));
    return std::make_tuple(status.value_or(-1), p.Stdout(), p.Stderr());
  };

  // The second group contains double quotes, which must survive both the shell and the JSON body
  // the script builds.
  auto [status, out, err] =
      script({"--idp", stack.Issuer(), "--sub", "alice", "--group", "team-a", "--group",
              "team \"b\"", "--email", "alice@example.test", "--user-id", "u-1", "--ttl", "120"});
  ASSERT_EQ(status, 0) << err;
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  Validator validate(stack.Issuer());
  // Drops the final newline checked above, which is not part of the token.
  auto claims = validate(out.substr(0, out.size() - 1));
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->Subject, "alice");
  EXPECT_EQ(claims->UserID, "u-1");
  EXPECT_EQ(claims->Email, "alice@example.test");
  EXPECT_EQ(claims->Group, (std::vector<std::string>{"team-a", "team \"b\""}));
  ASSERT_TRUE(claims->ExpiresAt && claims->IssuedAt);
  EXPECT_NEAR((*claims->ExpiresAt - *claims->IssuedAt).count(), 120.0, 1.0);

  // A missing subject and a ttl of "1h" are usage errors with code 2. The failed request below
  // gives 1 and must leave stdout empty, so no caller mistakes an error text for a token.
  EXPECT_EQ(std::get<0>(script({"--idp", stack.Issuer(), "--group", "a"})), 2);
  EXPECT_EQ(std::get<0>(script({"--idp", stack.Issuer(), "--sub", "a", "--ttl", "1h"})), 2);
  auto [refused, refused_out, refused_err] =
      script({"--idp", "http://127.0.0.1:1/realms/quorvex", "--sub", "alice"});
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(refused_out.empty());
}

}  // namespace
}  // namespace quorvex::testing
