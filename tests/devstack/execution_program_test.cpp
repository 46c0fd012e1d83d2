// The program quorvex-execd as scripts run it: flags, the "listening on" line, and an orderly end
// on a signal that stops its instances.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "devstack/demo_mcp_test_client.hpp"
#include "support/process.hpp"
#include "support/redis_db.hpp"
#include "tools/devstack/execution_publisher.hpp"

namespace quorvex::devstack {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::HasSubstr;
using testing::ListeningURL;
using testing::McpTestClient;

TEST(ExecutionProgram, AnnouncesItsServersAndStopsThemAtTheEnd) {
  auto target = testing::AcquireRedisDatabase();
  if (target.address.empty()) FAIL() << testing::kNoTestRedis;
  ChildProcess p(
      {.args = {testing::ProgramPath("quorvex-execd"), "--addr", "127.0.0.1:0", "--redis-addr",
                target.address, "--redis-db", std::to_string(target.database)}});
  auto url = ListeningURL(p);
  ASSERT_FALSE(url.empty());

  McpTestClient client(url);
  auto health = client.Send({"GET", url + "/health", {}, ""});
  EXPECT_EQ(health.StatusCode, 200);
  auto started = client.Send({"POST", url + "/servers", {}, R"({"name":"late","id":"srv-late"})"});
  ASSERT_EQ(started.StatusCode, 201) << started.Body;

  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(15s), 0) << p.Stderr();

  // Ending the service stopped its instance, and said so on the stream.
  common::redis::RedisConfig rc;
  rc.Address = target.address;
  rc.Database = target.database;
  auto redis = common::redis::Client::New(rc);
  ASSERT_TRUE(redis.ok());
  auto reply = client.Loop().Run(
      (*redis)->Do(common::Context::Background(), {"XLEN", std::string(kServerStoppedStream)}));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->Int(), 1);
  (*redis)->Close();
}

TEST(ExecutionProgram, FailsClearlyWithoutRedis) {
  ChildProcess p({.args = {testing::ProgramPath("quorvex-execd"), "--addr", "127.0.0.1:0",
                           "--redis-addr", "127.0.0.1:1"}});
  EXPECT_EQ(p.Wait(15s), 1);
  EXPECT_THAT(p.Stderr(), HasSubstr("Failed to connect to Redis"));
}

}  // namespace
}  // namespace quorvex::devstack
