// The calls in flight: known to their own process at once, recorded in Redis for the others only
// once they run long, and kept past their end when their client left before the answer.
#include "proxy/service/upstream/calls_in_flight.hpp"

#include <gmock/gmock.h>

#include <thread>

#include "proxy/service/registry/cache_test_fixture.hpp"

namespace quorvex::proxy::service::upstream {
namespace {

using namespace std::chrono_literals;
using Ticket = CallsInFlight::Ticket;

const CallInFlight kCall{"srv-a", "http://a:8080/mcp", "up-1", true};
const boost::json::value kID = "call-1";
const std::string kKey = R"(session_call:s1:"call-1")";

class CallsInFlightTest : public service::testing::CacheTest {
 protected:
  // This process's table, recording calls after `recordAfter`; `other_` reads as another process.
  void Make(common::Nanos recordAfter) {
    here_ = std::make_shared<CallsInFlight>(redis_, recordAfter);
    other_ = std::make_shared<CallsInFlight>(redis_, 1h);
  }
  // Timers and tickets live on the I/O thread, as in the proxy.
  Ticket Track(const common::Context& client, const boost::json::value& id = kID,
               CallInFlight call = kCall) {
    return Run([&]() -> asio::awaitable<Ticket> {
      co_return here_->Track(co_await asio::this_coro::executor, client, "s1", id, std::move(call));
    });
  }
  void Drop(Ticket& t) {
    Run([&]() -> asio::awaitable<void> {
      Ticket gone = std::move(t);
      co_return;
    });
  }
  std::optional<CallInFlight> Find(CallsInFlight& in) {
    return Run([&]() -> asio::awaitable<std::optional<CallInFlight>> {
      auto r = co_await in.Find(bg_, "s1", kID);
      EXPECT_TRUE(r.ok()) << r.error().Message();
      co_return r.ok() ? *r : std::nullopt;
    });
  }
  bool Recorded() { return Get(kKey) != "<missing>"; }
  // Waits up to two seconds for the record to come (or go).
  bool RecordedWithin(bool want) {
    for (int i = 0; i < 200 && Recorded() != want; ++i) std::this_thread::sleep_for(10ms);
    return Recorded() == want;
  }

  std::shared_ptr<CallsInFlight> here_, other_;
};

MATCHER_P(IsCall, c, "") {
  return arg && arg->ServerID == c.ServerID && arg->URL == c.URL && arg->SessionID == c.SessionID &&
         arg->RequiresSecrets == c.RequiresSecrets;
}

TEST_F(CallsInFlightTest, AShortCallIsKnownHereAndWritesNothing) {
  Make(1h);
  Ticket t = Track(bg_);
  EXPECT_THAT(Find(*here_), IsCall(kCall));
  EXPECT_EQ(Find(*other_), std::nullopt);
  EXPECT_FALSE(Recorded());

  Drop(t);
  EXPECT_EQ(Find(*here_), std::nullopt);
  EXPECT_FALSE(Recorded());
}

TEST_F(CallsInFlightTest, ALongCallIsRecordedForTheOthersUntilItEnds) {
  Make(20ms);
  Ticket t = Track(bg_);
  ASSERT_TRUE(RecordedWithin(true));
  EXPECT_THAT(Find(*other_), IsCall(kCall));
  const auto ttl = TTLSeconds(kKey);
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);

  Drop(t);
  EXPECT_EQ(Find(*here_), std::nullopt);
  EXPECT_TRUE(RecordedWithin(false));
}

// The client's cancellation may still be on its way when its call ends for its leaving.
TEST_F(CallsInFlightTest, ACallWhoseClientLeftKeepsItsRecord) {
  for (auto recordAfter : {common::Nanos(1h), common::Nanos(20ms)}) {
    SCOPED_TRACE(recordAfter.count());
    Make(recordAfter);
    auto [client, cancel] = bg_.WithCancel();
    Ticket t = Track(client);
    if (recordAfter < 1s) ASSERT_TRUE(RecordedWithin(true));
    cancel();
    Drop(t);
    EXPECT_THAT(Find(*here_), IsCall(kCall));
    ASSERT_TRUE(RecordedWithin(true));
    EXPECT_THAT(Find(*other_), IsCall(kCall));
    // Nothing deletes it behind the find: it is there still a while later.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Recorded());
    Run([&]() -> asio::awaitable<void> { (void)co_await redis_->Del(bg_, {kKey}); });
  }
}

// A client that reuses the id of a running call: the end of the first forgets only its own.
TEST_F(CallsInFlightTest, AnIdReusedWhileRunningNamesTheNewerCall) {
  Make(1h);
  CallInFlight second = kCall;
  second.SessionID = "up-2";
  Ticket first = Track(bg_);
  Ticket newer = Track(bg_, kID, second);
  EXPECT_THAT(Find(*here_), IsCall(second));
  Drop(first);
  EXPECT_THAT(Find(*here_), IsCall(second));
  Drop(newer);
  EXPECT_EQ(Find(*here_), std::nullopt);
}

}  // namespace
}  // namespace quorvex::proxy::service::upstream
