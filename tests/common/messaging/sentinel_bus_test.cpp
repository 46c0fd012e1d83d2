// The bus behind Redis Sentinel: a consumer group reads on through a forced failover, and the
// entries published on either side of it are each handled, none lost.
#include <gtest/gtest.h>

#include <set>

#include "bus_test_fixture.hpp"
#include "support/sentinel_group.hpp"

namespace quorvex::common::messaging::testing {
namespace {

TEST_F(BusTest, AConsumerGroupCarriesOnThroughASentinelFailover) {
  quorvex::testing::SentinelGroup group;
  RedisConfig cfg = Config("", 0);
  cfg.Password = group.Password();
  cfg.Sentinel = redis::SentinelConfig{.MasterName = group.kMaster,
                                       .Addresses = group.SentinelAddresses(),
                                       .Password = group.SentinelPassword()};
  auto bus = OpenBus(cfg);
  auto sub = Subscriber(bus, {"execution.server.started"});
  Recorder rec;
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));

  auto publish = [&](const std::string& id) {
    Message m = Envelope(id, R"({"name":"weather"})");
    return Publish(bus, "execution.server.started", m);
  };
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(publish("before-" + std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 10; }, 10s));
  group.WaitReplicated();
  group.Failover();
  // Publishing retries what the failover cuts short; the group and its position were replicated.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(publish("after-" + std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return rec.Count() >= 20; }, 20s)) << rec.Count();
  std::set<std::string> ids;
  for (const auto& c : rec.Calls()) ids.insert(c.message.ID);
  EXPECT_EQ(ids.size(), 20u);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(ids.contains("after-" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace quorvex::common::messaging::testing
