// The lifecycle handlers subscribed through the real message bus: what stays pending and what is
// acknowledged, a topic that cannot be subscribed, and the whole road from the execution service
// stand-in starting and stopping a demo MCP server to the registry.
#include <gmock/gmock.h>

#include "lifecycle_test_fixture.hpp"
#include "support/run_sync.hpp"
#include "tools/devstack/execution_publisher.hpp"
#include "tools/devstack/execution_service.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strings = std::vector<std::string>;

const std::string kStarted(kServerStartedTopic);
const std::string kStopped(kServerStoppedTopic);

class LifecycleBusTest : public LifecycleTest {
 protected:
  void Subscribe(const std::shared_ptr<messaging::MessageBus>& bus) {
    Run([&] { return service_->StartEventHandling(bus); });
  }

  void Publish(const std::shared_ptr<messaging::MessageBus>& bus, const std::string& topic,
               messaging::Message m) {
    auto publisher = bus->Publisher(topic);
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await publisher->Publish(bg_, m));
    });
  }

  // Entries of `stream` that the group "proxy" has not acknowledged.
  std::size_t Pending(const std::string& stream) {
    return Run([&]() -> asio::awaitable<std::size_t> {
      auto r = co_await redis_->XPendingExt(
          bg_, common::redis::XPendingExtArgs{.Stream = stream, .Group = "proxy", .Count = 100});
      co_return r.ok() ? r->size() : 1000;
    });
  }
};

TEST_F(LifecycleBusTest, UndecodableStartStaysPendingWhileUndecodableStopIsAcknowledged) {
  Service();
  auto options = FastBus();
  options.PendingCheckInterval = 100ms;
  auto bus = OpenBus(options);
  Subscribe(bus);
  ASSERT_EQ(Logged("Successfully subscribed to events").size(), 2u);

  Publish(bus, kStopped, Envelope("not json"));
  ASSERT_TRUE(
      Eventually([&] { return !Logged("Could not unmarshal stop event details").empty(); }));
  EXPECT_TRUE(Eventually([&] { return Pending(kStopped) == 0; }));

  Publish(bus, kStarted, Envelope("not json"));
  // Handed over again by the pending pass, and left pending every time.
  ASSERT_TRUE(
      Eventually([&] { return Logged("Failed to unmarshal message payload").size() >= 2; }));
  EXPECT_EQ(Pending(kStarted), 1u);
  EXPECT_THAT(CachedServers(), IsEmpty());
}

TEST_F(LifecycleBusTest, TopicThatCannotBeSubscribedIsTriedTwiceAndTheOtherStillWorks) {
  Service();
  StoreServers({ServerRecord("alpha-1", "alpha")});
  // Not a stream: making its consumer group fails.
  Set(kStarted, "not a stream");
  auto bus = OpenBus();
  Subscribe(bus);

  auto failed = Logged("Failed to subscribe to events");
  ASSERT_EQ(failed.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Field(failed[i], "topics"), R"(["execution.server.started"])");
    EXPECT_EQ(Field(failed[i], "attempt"), std::to_string(i + 1));
    EXPECT_EQ(Field(failed[i], "max_retries"), "2");
    EXPECT_NE(Field(failed[i], "error"), "<absent>");
  }
  auto subscribed = Logged("Successfully subscribed to events");
  ASSERT_EQ(subscribed.size(), 1u);
  EXPECT_EQ(Field(subscribed[0], "topics"), R"(["execution.server.stopped"])");

  Publish(bus, kStopped, StopMessage("alpha-1", "alpha"));
  EXPECT_TRUE(Eventually([&] { return !Cached("alpha")->IsAvailable; }));
}

// The execution service stand-in, in this process, publishing on the fixture's database.
class ExecutionStandIn {
 public:
  ExecutionStandIn(common::runtime::IoPool& pool, const common::redis::RedisConfig& cfg)
      : pool_(pool), redis_(*common::redis::Client::New(cfg)), publisher_(*redis_, 1000) {
    devstack::ExecutionOptions o;
    o.StopGrace = 100ms;
    service_ = std::make_unique<devstack::ExecutionService>(pool_, publisher_,
                                                            common::logger::Logger::Nop(), o);
  }
  ~ExecutionStandIn() {
    quorvex::testing::RunOn(pool_.Context(0), service_->StopAll());
    redis_->Close();
    // The work the closing posted runs while the pool still does.
    quorvex::testing::RunOn(pool_.Context(0), []() -> asio::awaitable<void> { co_return; }());
  }

  void Start(const std::string& body) {
    auto spec = devstack::ParseInstanceSpec(*common::json::Parse(body));
    ASSERT_TRUE(spec.ok()) << spec.error().Message();
    auto r = quorvex::testing::RunOn(pool_.Context(0), service_->StartServer(std::move(*spec)));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  void Stop(const std::string& name) {
    auto r = quorvex::testing::RunOn(pool_.Context(0), service_->StopServer(name));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }

 private:
  common::runtime::IoPool& pool_;
  std::shared_ptr<common::redis::Client> redis_;
  devstack::LifecyclePublisher publisher_;
  std::unique_ptr<devstack::ExecutionService> service_;
};

TEST_F(LifecycleBusTest, ServerStartedAndStoppedByTheExecutionServiceComesAndGoes) {
  // Long enough to see the server marked before it goes.
  Service(1500ms);
  auto bus = OpenBus();
  Subscribe(bus);
  ExecutionStandIn execd(demoPool_, cfg_);

  execd.Start(R"({"name":"alpha","id":"srv-alpha","groups":["dev"],"mode":"sse"})");
  ASSERT_TRUE(Eventually([&] { return ToolNames(CachedTools(), "alpha").size() == 5; }));
  auto server = Cached("alpha");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->ID, "srv-alpha");
  EXPECT_TRUE(server->IsAvailable);
  EXPECT_THAT(server->Groups, ElementsAre("dev"));
  ASSERT_EQ(server->EndpointURLs.size(), 1u);
  EXPECT_EQ(Get("proxy:servers:alpha"), common::json::Marshal(model::ToJson(*server)));

  execd.Stop("alpha");
  ASSERT_TRUE(Eventually([&] {
    auto s = Cached("alpha");
    return s && !s->IsAvailable;
  }));
  // Then, the server not coming back, it goes with its items.
  ASSERT_TRUE(Eventually([&] { return CachedServers().empty(); }));
  ASSERT_TRUE(Eventually([&] { return Get("proxy:servers:alpha") == "<missing>"; }));
  // The removal goes on past the server's own key: its items follow.
  EXPECT_TRUE(Eventually([&] { return ToolNames(CachedTools(), "alpha").empty(); }));
  EXPECT_EQ(Pending(kStarted), 0u);
  EXPECT_EQ(Pending(kStopped), 0u);
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
