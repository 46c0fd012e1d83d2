// The bus against the execution service stand-in's own writer of lifecycle events: both must
// agree on the stream entry layout.
#include <gtest/gtest.h>

#include "bus_test_fixture.hpp"
#include "proxy/model/server.hpp"
#include "tools/devstack/execution_envelope.hpp"
#include "tools/devstack/execution_publisher.hpp"

namespace quorvex::common::messaging::testing {
namespace {

namespace model = proxy::model;

TEST_F(BusTest, SubscriberReadsTheStandInsLifecycleEvents) {
  auto bus = OpenBus();
  devstack::LifecyclePublisher execd(*redis_, 1000);
  model::ServerStartedEvent started;
  started.ID = "srv-1";
  started.Name = "weather";
  started.IsAvailable = true;
  started.EndpointURLs = {"http://127.0.0.1:9001"};
  model::ServerStopEvent stopped{"srv-1", "weather", std::chrono::system_clock::now()};
  // One event is already in the stream before the proxy's group exists.
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_OK(co_await execd.PublishStarted(bg_, started));
  });

  auto sub = Subscriber(bus, {std::string(devstack::kServerStartedStream),
                              std::string(devstack::kServerStoppedStream)});
  Recorder rec;
  // The group has to start at the beginning of the stream. If it started at the end, the earlier
  // event would be passed over and the wait for two calls would time out.
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  std::string stopID;
  Run([&]() -> asio::awaitable<void> {
    auto id = co_await execd.PublishStopped(bg_, stopped);
    CO_ASSERT_OK(id);
    stopID = *id;
  });
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));

  // The events come from two streams, so the test assumes no order between the two calls and looks
  // them up by topic.
  std::map<std::string, Message> byTopic;
  for (const auto& c : rec.Calls()) byTopic[c.message.Topic] = c.message;
  const Message& start = byTopic[std::string(devstack::kServerStartedStream)];
  const Message& stop = byTopic[std::string(devstack::kServerStoppedStream)];
  model::ServerMessage startPayload;
  ASSERT_FALSE(start.UnmarshalPayload(startPayload));
  EXPECT_EQ(startPayload.Server.ID, "srv-1");
  EXPECT_EQ(startPayload.Server.Name, "weather");
  EXPECT_TRUE(startPayload.Server.IsAvailable);
  EXPECT_EQ(startPayload.Server.EndpointURLs, started.EndpointURLs);
  EXPECT_FALSE(start.ID.empty());
  EXPECT_TRUE(start.Timestamp.has_value());

  model::ServerStopMessage stopPayload;
  ASSERT_FALSE(stop.UnmarshalPayload(stopPayload));
  EXPECT_EQ(stopPayload.Server.Name, "weather");
  EXPECT_EQ(stopPayload.Server.StoppedAt, stopped.StoppedAt);
  EXPECT_EQ(EntryID(stop), stopID);
  ASSERT_TRUE(
      Eventually([&] { return Pending(std::string(devstack::kServerStoppedStream)).empty(); }));
}

// Equal strings mean that both writers agree on member order, time format and payload encoding,
// down to the byte.
TEST(StandInLayoutTest, PublisherWritesTheStandInsEnvelope) {
  devstack::Envelope theirs{"6c1f9f9e-8f0e-4a53-9d1b-1f8a3c2b7e10", "execution.server.started",
                            *ParseRFC3339("2024-05-06T07:08:09.123456Z"),
                            R"({"server":{"id":"srv-1","name":"a<b>&c"}})"};
  Message ours;
  ours.ID = theirs.ID;
  ours.Topic = theirs.Topic;
  ours.Timestamp = theirs.Timestamp;
  ours.Payload = theirs.Payload;
  EXPECT_EQ(ours.Marshal(), devstack::MarshalEnvelope(theirs));
  // The lengths run from 1 to 6 bytes, so each padding form is met twice: n = 0 gives one byte and
  // "==", n = 1 two bytes and "=", n = 2 three bytes and none. The byte 0xff is negative where
  // char is signed, so an encoder that forgets the conversion to unsigned would differ.
  for (std::size_t n = 0; n < 6; ++n) {
    std::string bytes = theirs.Payload.substr(0, n) + "\xff";
    EXPECT_EQ(Base64Encode(bytes), devstack::Base64Encode(bytes));
  }
}

}  // namespace
}  // namespace quorvex::common::messaging::testing
