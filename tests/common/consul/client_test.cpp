// The Consul API client and the Consul readiness check against the Consul stand-in, with an ACL
// token configured.
#include "common/consul/client.hpp"

#include <gtest/gtest.h>

#include "common/readiness/wait.hpp"
#include "support/devstack.hpp"
#include "support/io_thread.hpp"

namespace quorvex::common::consul {
namespace {

TEST(ConsulClient, CatalogAndHealthWithTheAclToken) {
  testing::Devstack stack({.ConsulToken = "acl-secret"});
  testing::TestIoThread io;
  // Only the name "weather" is registered here; the lookups below expect the service as
  // "mcp-weather-server", carrying one tag.
  auto id = stack.RegisterMCPServer(
      {.Name = "weather", .ServerID = "srv-1", .Port = 9001, .Groups = "a,b"});

  auto client = *NewClient({.Address = stack.ConsulURL(), .Token = "acl-secret"});
  auto services = io.Run(client->CatalogServices(Context::Background()));
  ASSERT_TRUE(services.ok()) << services.error().Message();
  ASSERT_TRUE(services->contains("mcp-weather-server"));
  EXPECT_EQ(services->at("mcp-weather-server"), std::vector<std::string>{"quorvex-mcp-server"});

  // An instance in the warning state must still be returned together with its check, so callers
  // have to judge the status themselves.
  stack.SetInstanceHealth(id, "warning");
  auto entries = io.Run(client->HealthService(Context::Background(), "mcp-weather-server"));
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  const auto& e = entries->front();
  EXPECT_EQ(e.Service.Port, 9001);
  EXPECT_EQ(e.Service.Meta.at("server_id"), "srv-1");
  EXPECT_EQ(e.Service.Meta.at("groups"), "a,b");
  ASSERT_FALSE(e.Checks.empty());
  EXPECT_EQ(e.Checks.front().Status, "warning");

  // A service without instances is a success with an empty list, so callers cannot use the error
  // to notice that it is absent.
  auto none = io.Run(client->HealthService(Context::Background(), "mcp-nothing-server"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto noToken = *NewClient({.Address = stack.ConsulURL()});
  auto refused = io.Run(noToken->CatalogServices(Context::Background()));
  ASSERT_FALSE(refused.ok());
  // The refusal has to name the HTTP status, while the configured token must not turn up in the
  // text.
  EXPECT_NE(refused.error().Message().find("403"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("acl-secret"), std::string::npos);
}

TEST(ConsulClient, ReadinessCheck) {
  testing::Devstack stack;
  testing::TestIoThread io;
  // An empty Error converts to false, so this expects the check to succeed.
  EXPECT_FALSE(io.Run(readiness::CheckConsul(stack.ConsulURL(), "")));
  auto down = io.Run(readiness::CheckConsul("127.0.0.1:9", ""));
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // connection failure's own text is left open.
  EXPECT_EQ(down.Message().rfind("failed to connect to consul cluster: ", 0), 0u) << down.Message();
}

}  // namespace
}  // namespace quorvex::common::consul
