/*
 * Runs the Redis subscriber against a real server through the shared bus fixture: a test
 * subscribes a recording handler, publishes or adds raw entries, and then polls until the handler,
 * the log or the group's pending list shows the expected state. Handlers and background passes run
 * apart from the test's own thread, so results are awaited with a time limit, and a fixed sleep is
 * used where the point is that nothing more happens. An entry leaves the pending list when it is
 * acknowledged, which makes an empty list the usual sign of completion. The cases go from first
 * setup through failures, pausing and resubscribing to lost groups and connections.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "bus_test_fixture.hpp"
#include "common/messaging/errors.hpp"
#include "common/messaging/redis_subscriber.hpp"
#include "support/private_redis.hpp"

namespace quorvex::common::messaging::testing {
namespace {

// Creating a consumer group needs a stream to exist, so subscribing to a new topic writes a marker
// entry. The marker passes through the normal read path but must never reach the handler.
TEST_F(BusTest, NewStreamGetsOneMarkerThatIsAcknowledgedAndSkipped) {
  auto bus = OpenBus();
  auto sub = Subscriber(bus, {"fresh"});
  Recorder rec;
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  EXPECT_TRUE(sub->IsSubscribed());
  auto entries = Range("fresh");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Values, (redis::FieldValues{{"_init", "stream"}}));
  ASSERT_TRUE(Eventually([&] { return logs_->Count("Skipping initialization message") == 1; }));
  ASSERT_TRUE(Eventually([&] { return Pending("fresh").empty(); }));
  auto groups = Run([&]() -> asio::awaitable<Result<std::vector<redis::XInfoGroup>>> {
    co_return co_await redis_->XInfoGroups(bg_, "fresh");
  });
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].Name, "proxy");
  // The group's position equals the marker's ID, so the marker was really delivered to the group
  // and not stepped over by starting behind it.
  EXPECT_EQ((*groups)[0].LastDeliveredID, entries[0].ID);
  EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(BusTest, RoundTripOverSeveralTopics) {
  auto bus = OpenBus();
  auto sub = Subscriber(bus, {"alpha", "beta"}, "workers");
  EXPECT_EQ(sub->Topics(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(sub->GroupID(), "workers");
  Recorder rec;
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // consumer ID begins with the group's name.
  EXPECT_EQ(sub->ConsumerID().rfind("workers-", 0), 0u) << sub->ConsumerID();

  Message a = Envelope("a-1", R"({"server":{"name":"weather"}})");
  Message b = Envelope("b-1", R"({"n":2})");
  ASSERT_FALSE(Publish(bus, "alpha", a));
  ASSERT_FALSE(Publish(bus, "beta", b));
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
  std::map<std::string, Recorder::Call> byTopic;
  // Entries of different topics may arrive in either order, so the calls are looked up by topic
  // and not by position.
  for (const auto& c : rec.Calls()) byTopic[c.message.Topic] = c;
  ASSERT_EQ(byTopic.size(), 2u);
  EXPECT_EQ(byTopic["alpha"].message.ID, "a-1");
  EXPECT_EQ(byTopic["alpha"].message.Payload, a.Payload);
  EXPECT_EQ(byTopic["alpha"].message.Timestamp, a.Timestamp);
  // Publishing leaves the entry's Redis ID in the message it was given, so the sent and the
  // received message can be compared by it.
  EXPECT_EQ(EntryID(byTopic["alpha"].message), EntryID(a));
  EXPECT_EQ(byTopic["beta"].message.ID, "b-1");
  EXPECT_EQ(EntryID(byTopic["beta"].message), EntryID(b));
  for (const auto& [topic, call] : byTopic) {
    ASSERT_TRUE(call.remaining.has_value()) << "the handler's context has a deadline";
    // The handler runs under a 30 s limit that starts with its own delivery. Having more than 29 s
    // left shows that the time was not used up beforehand.
    EXPECT_GT(*call.remaining, 29s);
    EXPECT_LE(*call.remaining, 30s);
  }
  // The acknowledgement follows the handler's return, so right after the second call an entry may
  // still be pending. Polling bridges that gap.
  ASSERT_TRUE(Eventually([&] { return Pending("alpha", "workers").empty(); }));
  ASSERT_TRUE(Eventually([&] { return Pending("beta", "workers").empty(); }));
}

TEST_F(BusTest, GroupStartsAtTheBeginningOfAnExistingStream) {
  auto bus = OpenBus();
  // Both entries exist before the group does. A group that started at the end of the stream would
  // miss them, and the handler would never be called.
  XAdd("history", {{"data", Envelope("old-1", "1").Marshal()}});
  XAdd("history", {{"data", Envelope("old-2", "2").Marshal()}});
  auto sub = Subscriber(bus, {"history"});
  Recorder rec;
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
  auto calls = rec.Calls();
  EXPECT_EQ(calls[0].message.ID, "old-1");
  EXPECT_EQ(calls[1].message.ID, "old-2");
  EXPECT_EQ(Range("history").size(), 2u) << "an existing stream gets no marker";
}

TEST_F(BusTest, MembersOfAGroupHandleEachEntryOnce) {
  BusOptions options = FastOptions();
  options.PendingCheckInterval = 10s;  // no claiming while the two share the work
  auto bus = OpenBus(std::nullopt, options);
  auto first = Subscriber(bus, {"shared"});
  auto second = Subscriber(bus, {"shared"});
  Recorder rec;
  ASSERT_FALSE(Subscribe(first, rec.Handler(), 0));
  ASSERT_FALSE(Subscribe(second, rec.Handler(), 1));
  EXPECT_NE(first->ConsumerID(), second->ConsumerID());

  std::vector<Message> batch;
  for (int i = 0; i < 30; ++i) batch.push_back(Envelope("s-" + std::to_string(i), "{}"));
  auto publisher = bus->Publisher("shared");
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await publisher->PublishBatch(bg_, batch));
  });
  // Uses "at least", because a duplicate could push the count past 30 between two polls and an
  // equality test would then never hold.
  ASSERT_TRUE(Eventually([&] { return rec.Count() >= 30; }));
  std::this_thread::sleep_for(300ms);  // room for a duplicate to show up
  std::set<std::string> ids;
  for (const auto& c : rec.Calls()) {
    // Inserting into a set reports false for a value already there, so a second delivery of the
    // same entry fails here with its message ID.
    EXPECT_TRUE(ids.insert(EntryID(c.message)).second) << "handled twice: " << c.message.ID;
  }
  EXPECT_EQ(ids.size(), 30u);
  ASSERT_TRUE(Eventually([&] { return Pending("shared").empty(); }));
}

// The first hand-over throws, the second fails; each failure leaves the entry pending, and the
// pending task hands it over again only once it has been idle for `ClaimMinIdleTime`.
TEST_F(BusTest, FailedEntryIsClaimedOnceIdleLongEnough) {
  RedisConfig cfg = cfg_;
  cfg.ClaimMinIdleTime = 200ms;
  BusOptions options = FastOptions();
  options.PendingCheckInterval = 50ms;
  auto bus = OpenBus(cfg, options);
  auto sub = Subscriber(bus, {"flaky"});
  // Calls are numbered from 1. Call 1 throws, call 2 returns an error and call 3 succeeds, so the
  // entry needs exactly two claims after its first delivery.
  Recorder rec([](const Message&, int call) -> common::Error {
    if (call == 1) throw std::runtime_error("boom");
    if (call == 2) return NewError("not yet");
    return {};
  });
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  Message m = Envelope("f-1", "{}");
  ASSERT_FALSE(Publish(bus, "flaky", m));
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 3; }));
  ASSERT_TRUE(Eventually([&] { return Pending("flaky").empty(); }));
  // Twice the minimum idle time and several pending checks long, so an entry left unacknowledged
  // after its success would be handed over again within it.
  std::this_thread::sleep_for(400ms);
  auto calls = rec.Calls();
  ASSERT_EQ(calls.size(), 3u) << "handed over again after success";
  for (const auto& c : calls) EXPECT_EQ(EntryID(c.message), EntryID(m));
  // The idle time counts from the delivery, a moment before the handler is called.
  EXPECT_GE(calls[1].at - calls[0].at, cfg.ClaimMinIdleTime - 20ms);
  // With 200 ms of minimum idle time and 20 ms of slack, the handler calls must lie at least 180
  // ms apart.
  EXPECT_GE(calls[2].at - calls[1].at, cfg.ClaimMinIdleTime - 20ms);
  auto failures = logs_->With("Error processing message");
  ASSERT_EQ(failures.size(), 2u);
  // An exception does not escape the subscriber: it is turned into an error whose text gets a
  // prefix. The error returned by the second call is logged with its own text unchanged.
  EXPECT_NE(failures[0].line.find("message handler failed: boom"), std::string::npos)
      << failures[0].line;
  EXPECT_NE(failures[1].line.find(R"("error":"not yet")"), std::string::npos) << failures[1].line;
  EXPECT_NE(failures[1].line.find(R"("message_id":")" + EntryID(m)), std::string::npos);
}

// There is no limit on attempts: an entry whose handler keeps failing stays in the pending list
// and comes back on each pass, without being dropped.
TEST_F(BusTest, AlwaysFailingEntryIsHandedOverOnEveryPass) {
  BusOptions options = FastOptions();
  options.PendingCheckInterval = 50ms;
  auto bus = OpenBus(std::nullopt, options);  // ClaimMinIdleTime 0, as the proxy runs
  auto sub = Subscriber(bus, {"doomed"});
  Recorder rec([](const Message&, int) { return NewError("still failing"); });
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  Message m = Envelope("d-1", "{}");
  ASSERT_FALSE(Publish(bus, "doomed", m));
  ASSERT_TRUE(Eventually([&] { return rec.Count() >= 4; }));
  auto pending = Pending("doomed");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ID, EntryID(m));
  // Redis keeps a delivery count for each pending entry, and claiming raises it. The bound is one
  // lower than the four calls already seen.
  EXPECT_GE(pending[0].RetryCount, 3);
}

// Retrying cannot repair an entry that does not decode, so leaving it pending would bring it back
// for ever. Such entries are logged and acknowledged without calling the handler.
TEST_F(BusTest, EntriesThatCanNeverSucceedAreAcknowledgedAndDropped) {
  auto bus = OpenBus();
  auto sub = Subscriber(bus, {"mixed"});
  Recorder rec;
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  XAdd("mixed", {{"data", "not json"}});
  // This one is valid JSON, but its payload cannot be decoded, so it counts as a deserialization
  // error just like the text above.
  XAdd("mixed", {{"data", R"({"id":"x","payload":"%%%"})"}});
  XAdd("mixed", {{"other", "x"}});
  // Has the marker's field name with a different value. It is not taken for the marker and is
  // reported as an entry without data, which makes the second of the two skipped ones.
  XAdd("mixed", {{"_init", "other"}});
  Message good = Envelope("good", "{}");
  ASSERT_FALSE(Publish(bus, "mixed", good));
  // The good entry was added last, so by the time it is handled the four bad ones before it have
  // been read.
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));
  EXPECT_EQ(rec.Calls()[0].message.ID, "good");
  ASSERT_TRUE(Eventually([&] { return Pending("mixed").empty(); }));
  EXPECT_EQ(logs_->Count("Error deserializing message"), 2u);
  auto skipped = logs_->With("Message has no 'data' field, skipping");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_NE(skipped[0].line.find(R"("values":{"other":"x"})"), std::string::npos)
      << skipped[0].line;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Count(), 1u);
}

TEST_F(BusTest, SubscribeRefusals) {
  auto bus = OpenBus();
  auto sub = Subscriber(bus, {"r1", "r2"});
  auto noHandler = Subscribe(sub, nullptr);
  // The error names the first topic and counts the rest, so two topics read as "r1 (+1 more)".
  EXPECT_EQ(noHandler.Message(),
            "subscribe: failed to subscribe to topic: handler cannot be nil (topic: r1 (+1 more))");
  EXPECT_TRUE(As<Error>(noHandler)->IsPermanent());
  EXPECT_FALSE(sub->IsSubscribed());

  // Nothing to stop, pause or acknowledge before a subscription.
  EXPECT_TRUE(sub->Pause() == ErrNotSubscribed);
  EXPECT_TRUE(sub->Resume() == ErrNotSubscribed);
  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await sub->Unsubscribe()) == ErrNotSubscribed);
    EXPECT_TRUE((co_await sub->Acknowledge(bg_, Message{})) == ErrNotSubscribed);
  });

  Recorder rec;
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  auto twice = Subscribe(sub, rec.Handler());
  EXPECT_TRUE(twice == ErrAlreadySubscribed);
  EXPECT_EQ(twice.Message(), "subscriber is already subscribed");

  // A topic whose key is no stream: the group cannot be made, the subscription is not started.
  XAdd("unused", {{"k", "v"}});
  // Creates a plain string key. Redis refuses stream commands on a key of another type, so no
  // group can be made for this topic.
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await redis_->Set(bg_, "r3", "text"));
  });
  // The first topic is usable and only the second is not. One failing topic is enough to refuse
  // the whole subscription.
  auto broken = Subscriber(bus, {"unused", "r3"});
  auto err = Subscribe(broken, rec.Handler());
  // The three errors sit in one chain: the subscription failed because the group could not be
  // created, and that was given up after the retries ran out.
  EXPECT_TRUE(Is(err, ErrSubscribeFailed)) << err.Message();
  EXPECT_TRUE(Is(err, ErrConsumerGroupFailed)) << err.Message();
  EXPECT_TRUE(Is(err, ErrRetryExhausted)) << err.Message();
  EXPECT_TRUE(As<Error>(err)->IsTemporary());
  EXPECT_FALSE(broken->IsSubscribed());

  // On a closed bus nothing can be set up either.
  auto late = Subscriber(bus, {"r4"});
  // The subscriber was made while the bus was open, so the refusal comes from Subscribe itself and
  // not from creating the subscriber.
  EXPECT_FALSE(bus->Close());
  err = Subscribe(late, rec.Handler());
  EXPECT_TRUE(Is(err, ErrSubscribeFailed)) << err.Message();
  EXPECT_FALSE(late->IsSubscribed());
}

TEST_F(BusTest, PauseHoldsEntriesUntilResume) {
  auto bus = OpenBus();
  auto sub = Subscriber(bus, {"paced"});
  Recorder rec;
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  Message first = Envelope("p-1", "{}");
  ASSERT_FALSE(Publish(bus, "paced", first));
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));

  EXPECT_FALSE(sub->Pause());
  // Pausing does not interrupt a blocking read already sent to Redis. Without this sleep that read
  // could still pick up the second entry and the test would fail now and then.
  std::this_thread::sleep_for(FastOptions().StreamBlock + 100ms);  // a read under way ends
  Message second = Envelope("p-2", "{}");
  ASSERT_FALSE(Publish(bus, "paced", second));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rec.Count(), 1u) << "read while paused";

  EXPECT_FALSE(sub->Resume());
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
  EXPECT_EQ(rec.Calls()[1].message.ID, "p-2");
}

TEST_F(BusTest, HandlerMayAcknowledgeItself) {
  auto bus = OpenBus();
  auto sub = Subscriber(bus, {"manual"});
  // The pointer is valid only while `sub` lives, so `sub` must outlast the last call of the
  // handler.
  RedisSubscriber* raw = sub.get();  // no cycle through the handler
  // Filled on the thread that runs the handler and read by the test's thread, so `results` may be
  // touched only with the mutex held.
  struct Seen {
    std::mutex mu;
    std::vector<common::Error> results;
  };
  auto seen = std::make_shared<Seen>();
  MessageHandler handler = [seen, raw](const Context& ctx,
                                       const Message& m) -> asio::awaitable<common::Error> {
    auto acked = co_await raw->Acknowledge(ctx, m);
    // A copy, so that spoiling its Redis ID leaves the delivered message as it was.
    Message noID = m;
    noID.SetInternal(std::string(kRedisMessageIDKey), 42);  // not text
    auto refused = co_await raw->Acknowledge(ctx, noID);
    // Taken after the last await, so the lock is never held while the coroutine is suspended.
    std::lock_guard lock(seen->mu);
    seen->results.push_back(acked);
    seen->results.push_back(refused);
    // The handler reports failure although the entry is already acknowledged. Nothing is pending
    // any more, so the error cannot bring the entry back.
    co_return NewError("acknowledged by hand, then failed");
  };
  ASSERT_FALSE(Subscribe(sub, handler));
  Message m = Envelope("h-1", "{}");
  ASSERT_FALSE(Publish(bus, "manual", m));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->results.size() == 2;
  }));
  std::this_thread::sleep_for(300ms);  // pending passes find nothing to hand over again
  std::lock_guard lock(seen->mu);
  const auto& results = seen->results;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]) << results[0].Message();
  EXPECT_EQ(results[1].Message(),
            "acknowledge: failed to acknowledge message: message does not have Redis ID (topic: "
            "manual)");
  EXPECT_TRUE(As<Error>(results[1])->IsPermanent());
  EXPECT_TRUE(Pending("manual").empty());
}

TEST_F(BusTest, UnsubscribeStopsAndResubscribeStartsAfresh) {
  auto bus = OpenBus();
  auto sub = Subscriber(bus, {"cycle"});
  Recorder rec;
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  // Copied now, because subscribing again gives the same object a new consumer ID.
  const std::string firstConsumer = sub->ConsumerID();
  Message one = Envelope("c-1", "{}");
  ASSERT_FALSE(Publish(bus, "cycle", one));
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));

  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await sub->Unsubscribe()); });
  EXPECT_FALSE(sub->IsSubscribed());
  EXPECT_TRUE(sub->Pause() == ErrNotSubscribed);
  // Published while nobody reads. The group stays in Redis with its position, so this entry waits
  // there and becomes the second call after the new subscription.
  Message two = Envelope("c-2", "{}");
  ASSERT_FALSE(Publish(bus, "cycle", two));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rec.Count(), 1u) << "handled after Unsubscribe";

  ASSERT_FALSE(Subscribe(sub, rec.Handler(), 1));
  EXPECT_NE(sub->ConsumerID(), firstConsumer);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
  EXPECT_EQ(rec.Calls()[1].message.ID, "c-2");
}

TEST_F(BusTest, LostGroupIsCreatedAgain) {
  auto bus = OpenBus();
  auto sub = Subscriber(bus, {"vanishing"});
  Recorder rec;
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  // Redis stores consumer groups inside the stream, so deleting the key removes the group as well.
  Run([&]() -> asio::awaitable<void> { CO_ASSERT_OK(co_await redis_->Del(bg_, {"vanishing"})); });
  // The next read meets NOGROUP and makes stream and group again.
  ASSERT_TRUE(Eventually([&] { return Range("vanishing").size() == 1; }));
  Message m = Envelope("v-1", "{}");
  ASSERT_FALSE(Publish(bus, "vanishing", m));
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));
  EXPECT_EQ(rec.Calls()[0].message.ID, "v-1");
}

TEST_F(BusTest, ReadingGoesOnAfterTheConnectionIsKilled) {
  // The kill command below hits the ordinary clients of the whole server, so this test needs one
  // that no other test is using.
  redis::testing::PrivateRedis server;
  auto bus = OpenBus(Config(server.Address(), 0));
  auto sub = Subscriber(bus, {"resilient"});
  Recorder rec;
  ASSERT_FALSE(Subscribe(sub, rec.Handler()));
  Message before = Envelope("k-1", "{}");
  ASSERT_FALSE(Publish(bus, "resilient", before));
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));

  auto killer = *redis::Client::New(Config(server.Address(), 0));
  Run([&]() -> asio::awaitable<void> {
    // By default Redis spares the connection that sends this command, so the reply still arrives.
    // It holds the number of clients closed, and at least one shows that the bus really lost a
    // connection.
    auto killed = co_await killer->Do(bg_, redis::Command{"CLIENT", "KILL", "TYPE", "normal"});
    CO_ASSERT_OK(killed);
    EXPECT_GE(killed->Int(), 1);
  });
  killer->Close();

  Message after = Envelope("k-2", "{}");
  // Sent straight after the kill, so publishing has to recover from the broken connection too, not
  // only the reading side.
  ASSERT_FALSE(Publish(bus, "resilient", after));
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
  EXPECT_EQ(rec.Calls()[1].message.ID, "k-2");
}

}  // namespace
}  // namespace quorvex::common::messaging::testing
