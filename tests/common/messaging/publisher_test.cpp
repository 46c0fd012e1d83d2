/*
 * Publishes through the bus to a redis-server and reads the streams back with the fixture's own
 * client, so the stored data is checked and not just the publisher's answer. On its way a message
 * takes on the publisher's topic, is marshalled into the single field "data" and is added to the
 * stream; the entry ID is then noted on the message, where EntryID finds it. A new stream begins
 * with a marker entry, so an untrimmed stream holds one entry more than the messages sent. The
 * later tests cover closing, retries and cancellation.
 */
#include <gtest/gtest.h>

#include "bus_test_fixture.hpp"
#include "common/messaging/errors.hpp"
#include "common/messaging/redis_publisher.hpp"

namespace quorvex::common::messaging::testing {
namespace {

// Publish works on the caller's message: the topic and the entry ID are written into m, which can
// therefore be compared with the stored entry afterwards.
TEST_F(BusTest, PublishWritesOneDataEntryPerMessage) {
  auto bus = OpenBus();
  auto publisher = bus->Publisher("orders");
  EXPECT_EQ(publisher->Topic(), "orders");
  Message m = Envelope("m-1", R"({"n":1})");
  m.Topic = "elsewhere";  // the publisher's topic wins
  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await publisher->Publish(bg_, m)); });
  EXPECT_EQ(m.Topic, "orders");

  auto entries = Range("orders");
  ASSERT_EQ(entries.size(), 2u);  // the stream's marker, then the message
  EXPECT_EQ(entries[0].Values, (redis::FieldValues{{"_init", "stream"}}));
  ASSERT_EQ(entries[1].Values.size(), 1u);
  EXPECT_EQ(entries[1].Values[0].first, "data");
  // By now m also carries its entry ID, but annotations are not marshalled, so the bytes still
  // equal those that were sent.
  EXPECT_EQ(entries[1].Values[0].second, m.Marshal());
  EXPECT_EQ(EntryID(m), entries[1].ID);
  Message read;
  ASSERT_FALSE(read.Unmarshal(entries[1].Values[0].second));
  EXPECT_EQ(read.ID, "m-1");
  EXPECT_EQ(read.Topic, "orders");
  EXPECT_EQ(read.Payload, R"({"n":1})");
}

// Twelve messages and the marker make 13 entries. A limit of 5 keeps the newest five and drops the
// marker with the older messages; a limit of 0 means no trimming, so all 13 stay.
TEST_F(BusTest, StreamLengthIsCappedExactly) {
  struct Case {
    std::int64_t maxLen;
    std::size_t want;  // entries after 12 publishes
  };
  for (const auto& c : {Case{5, 5}, Case{0, 13}}) {
    RedisConfig cfg = cfg_;
    cfg.MaxStreamLength = c.maxLen;
    auto bus = OpenBus(cfg);
    const std::string topic = "capped-" + std::to_string(c.maxLen);
    auto publisher = bus->Publisher(topic);
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) {
      Message m = Envelope("m-" + std::to_string(i), "{}");
      Run([&]() -> asio::awaitable<void> {
        CO_ASSERT_NO_ERROR(co_await publisher->Publish(bg_, m));
      });
      ids.push_back(EntryID(m));
      if (c.maxLen > 0) {
        // Checked after each publish, not only at the end: approximate trimming in Redis may leave
        // a stream over its limit for a while, and a look at the final length alone could miss
        // that.
        ASSERT_LE(Range(topic).size(), static_cast<std::size_t>(c.maxLen)) << "after " << i;
      }
    }
    auto entries = Range(topic);
    ASSERT_EQ(entries.size(), c.want) << c.maxLen;
    EXPECT_EQ(entries.back().ID, ids.back());
    // Counting from the end lines the two lists up, although one may hold the marker or be
    // trimmed. With the limit of 5 this compares entries[0] with ids[7], without a limit
    // entries[8] with ids[7].
    EXPECT_EQ(entries[entries.size() - 5].ID, ids[ids.size() - 5]);
  }
}

TEST_F(BusTest, PublishBatchSendsInOrderAndRecordsEachID) {
  auto bus = OpenBus();
  auto publisher = bus->Publisher("batch");
  std::vector<Message> batch;
  for (int i = 0; i < 4; ++i) {
    batch.push_back(Envelope("b-" + std::to_string(i), std::to_string(i)));
    batch.back().Topic = "wrong";
  }
  std::vector<Message> none;
  Run([&]() -> asio::awaitable<void> {
    // The empty batch has to come first, while the stream does not exist yet: even a marker entry
    // alone would make Exists return 1.
    CO_ASSERT_NO_ERROR(co_await publisher->PublishBatch(bg_, none));
    auto exists = co_await redis_->Exists(bg_, {"batch"});
    CO_ASSERT_OK(exists);
    EXPECT_EQ(*exists, 0) << "an empty batch sends nothing";
    CO_ASSERT_NO_ERROR(co_await publisher->PublishBatch(bg_, batch));
  });
  auto entries = Range("batch");
  // The marker takes index 0, so four messages make five entries and message i is found at i + 1.
  ASSERT_EQ(entries.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(batch[i].Topic, "batch");
    EXPECT_EQ(EntryID(batch[i]), entries[i + 1].ID);
    Message read;
    ASSERT_FALSE(read.Unmarshal(*entries[i + 1].Field("data")));
    EXPECT_EQ(read.ID, "b-" + std::to_string(i));
    EXPECT_EQ(read.Payload, std::to_string(i));
  }
}

// The message is handed over as a temporary, so its topic and entry ID come back inside the
// result. The queue gives one result and then reports its end with an empty value.
TEST_F(BusTest, PublishAsyncYieldsOneResult) {
  auto bus = OpenBus();
  auto publisher = bus->Publisher("async");
  Run([&]() -> asio::awaitable<void> {
    auto queue = co_await publisher->PublishAsync(bg_, Envelope("a-1", "{}"));
    auto first = co_await queue->Receive();
    CO_ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->Error) << first->Error.Message();
    EXPECT_EQ(first->Message.ID, "a-1");
    EXPECT_EQ(first->Message.Topic, "async");
    EXPECT_FALSE(EntryID(first->Message).empty());
    EXPECT_LE(first->Timestamp, std::chrono::system_clock::now());
    EXPECT_FALSE((co_await queue->Receive()).has_value()) << "the queue is closed after one result";

    // Closing the publisher does not take the queue away: the refusal arrives as the error of one
    // result, so a caller handles it in the same place as any other failure.
    EXPECT_FALSE(publisher->Close());
    auto closed =
        co_await (co_await publisher->PublishAsync(bg_, Envelope("a-2", "{}")))->Receive();
    CO_ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(closed->Error == ErrPublishFailed);
  });
  // The marker and a-1; the refused a-2 left nothing behind.
  EXPECT_EQ(Range("async").size(), 2u);
}

// Both publishers write to the same topic, which shows that being closed belongs to the publisher
// object and not to the stream. Closing the bus, in contrast, stops the publisher that was still
// open.
TEST_F(BusTest, ClosedPublisherAndClosedBusRefuseAtOnce) {
  auto bus = OpenBus();
  auto closing = bus->Publisher("refused");
  auto other = bus->Publisher("refused");
  EXPECT_FALSE(closing->Close());
  Run([&]() -> asio::awaitable<void> {
    Message m = Envelope("r-1", "{}");
    std::vector<Message> batch{Envelope("r-2", "{}")};
    auto err = co_await closing->Publish(bg_, m);
    EXPECT_TRUE(err == ErrPublishFailed) << err.Message();
    err = co_await closing->PublishBatch(bg_, batch);
    EXPECT_TRUE(err == ErrPublishFailed) << err.Message();
    // The bus and its other publishers stay open.
    EXPECT_FALSE(co_await bus->Health(bg_));
    CO_ASSERT_NO_ERROR(co_await other->Publish(bg_, m));

    EXPECT_FALSE(bus->Close());
    // Not retried: the fixed value itself comes back, not a retry-exhausted wrap.
    err = co_await other->Publish(bg_, m);
    EXPECT_TRUE(err == ErrMessageBusClosed) << err.Message();
    err = co_await other->PublishBatch(bg_, batch);
    EXPECT_TRUE(err == ErrMessageBusClosed) << err.Message();
    // A closed publisher says so before looking at the bus.
    err = co_await closing->Publish(bg_, m);
    EXPECT_TRUE(err == ErrPublishFailed) << err.Message();
  });
}

// A plain string stored under the topic's name makes stream commands fail with WRONGTYPE, attempt
// after attempt, until the retries run out. The final error still contains the publish error, so
// the text from Redis and the topic remain readable.
TEST_F(BusTest, TemporaryFailuresAreRetriedThenReported) {
  auto bus = OpenBus();
  auto publisher = bus->Publisher("taken");
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await redis_->Set(bg_, "taken", "not a stream"));
    Message m = Envelope("t-1", "{}");
    auto err = co_await publisher->Publish(bg_, m);
    EXPECT_TRUE(Is(err, ErrRetryExhausted)) << err.Message();
    EXPECT_TRUE(Is(err, ErrPublishFailed)) << err.Message();
    EXPECT_NE(err.Message().find("WRONGTYPE"), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find("(topic: taken)"), std::string::npos) << err.Message();
    // No entry was added, so the message must not carry an ID that would suggest otherwise.
    EXPECT_TRUE(EntryID(m).empty());

    // A cancelled context ends the publish at the first back-off.
    auto [ctx, cancel] = bg_.WithCancel();
    cancel();
    err = co_await publisher->Publish(ctx, m);
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(err.Message().rfind("operation cancelled during retry: ", 0), 0u) << err.Message();
  });
}

}  // namespace
}  // namespace quorvex::common::messaging::testing
