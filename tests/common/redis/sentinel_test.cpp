// The client behind Redis Sentinel, taken through each sign of a failover with a stand-in
// sentinel: the announcement, a replica's READONLY, a lost primary, and sentinels that are gone.
// The real thing, redis-sentinel failing over under load, is in sentinel_failover_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "fake_sentinel_fixture.hpp"
#include "support/co_assert.hpp"
#include "support/private_redis.hpp"
#include "support/run_sync.hpp"

namespace quorvex::common::redis::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::IoPool;

// Used by the nodes for clients and for replication alike, and searched for in error messages,
// where it must not appear.
constexpr const char* kPassword = "node-secret";

// Owns the pool and the clients. Make records each client, so a test need not close its own; its
// nodes and sentinels are locals and are gone before TearDown runs.
class SentinelClientTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Start(); }
  void TearDown() override {
    // Clients are closed first, then the work they posted is drained, and the threads stop last.
    for (auto& c : clients_) c->Close();
    quorvex::testing::Drain(pool_);
    pool_.Stop();
  }

  template <class F>
  auto Run(F&& f) {
    // f may be a temporary lambda whose captures the coroutine uses: it lives until the caller's
    // statement ends, and RunOn returns only when the coroutine is done.
    return quorvex::testing::RunOn(pool_.Context(0), f());
  }

  std::shared_ptr<Client> Make(RedisConfig cfg) {
    auto c = Client::New(cfg);
    // Fatal gtest assertions work only in functions that return void, so a failure here is thrown
    // instead.
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    clients_.push_back(*c);
    return *c;
  }

  // A client that finds its primary through `sentinels`.
  std::shared_ptr<Client> ThroughSentinels(std::vector<std::string> sentinels) {
    RedisConfig cfg;
    cfg.Password = kPassword;
    cfg.ReadTimeout = 2s;
    cfg.DialTimeout = 2s;
    // The master name must match the first word of an announcement for the client to follow it.
    cfg.Sentinel = SentinelConfig{.MasterName = "quorvex", .Addresses = std::move(sentinels)};
    return Make(cfg);
  }

  // A client of one node, to look at it directly.
  std::shared_ptr<Client> Direct(const PrivateRedis& node) {
    RedisConfig cfg;
    cfg.Address = node.Address();
    cfg.Password = kPassword;
    return Make(cfg);
  }

  std::string ValueOn(const PrivateRedis& node, const std::string& key) {
    auto direct = Direct(node);
    return Run([&]() -> asio::awaitable<std::string> {
      auto v = co_await direct->Get(bg_, key);
      // An error comes back as text in parentheses, so a failed comparison shows why the key could
      // not be read.
      co_return v.ok() ? *v : "(" + v.error().Message() + ")";
    });
  }

  // Every node starts as a primary. The masterauth option lets one of them follow another that
  // asks for the same password.
  static PrivateRedis Node() {
    return PrivateRedis({"--requirepass", kPassword, "--masterauth", kPassword});
  }

  IoPool pool_{2};
  std::vector<std::shared_ptr<Client>> clients_;
  Context bg_ = Context::Background();
};

TEST_F(SentinelClientTest, FollowsTheAnnouncedPrimaryAndIgnoresOtherMasters) {
  auto a = Node();
  auto b = Node();
  FakeSentinel sentinel;
  sentinel.NamePrimary(a.Address());
  auto client = ThroughSentinels({sentinel.Address()});
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "k", "on-a"));
  });
  EXPECT_EQ(ValueOn(a, "k"), "on-a");
  // An announcement reaches only those already subscribed, so the test waits for the subscription
  // first, for up to 200 times 10ms, about 2s.
  for (int i = 0; i < 200 && sentinel.Subscribers() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sentinel.Subscribers(), 1);

  // Both nodes are primaries here, so only the announcement can move the client.
  sentinel.Announce("other 127.0.0.1 " + std::to_string(a.Port()) + " 127.0.0.1 " +
                    std::to_string(b.Port()));
  // Time for the client to act on the message, if it wrongly did; the next write must still reach
  // a.
  std::this_thread::sleep_for(100ms);
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "k", "still-a"));
  });
  EXPECT_EQ(ValueOn(a, "k"), "still-a");

  // The payload is the master name, the old host and port, then the new host and port. The
  // sentinel itself still names a, so a client that asked it again would be led back there.
  sentinel.Announce("quorvex 127.0.0.1 " + std::to_string(a.Port()) + " 127.0.0.1 " +
                    std::to_string(b.Port()));
  std::this_thread::sleep_for(100ms);
  // Read after the client has had time to handle the message. The direct clients used by ValueOn
  // do not ask the sentinel, so they leave the count alone.
  const int asked = sentinel.Questions();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "k", "on-b"));
    Pipeline p = Pipeline::Tx();
    p.Set("t", "tx-on-b");
    CO_ASSERT_NO_ERROR(co_await client->Exec(bg_, p));
  });
  EXPECT_EQ(ValueOn(b, "k"), "on-b");
  EXPECT_EQ(ValueOn(b, "t"), "tx-on-b");
  // The old node keeps its earlier value, which shows that the later write was not sent to both.
  EXPECT_EQ(ValueOn(a, "k"), "still-a");
  EXPECT_EQ(sentinel.Questions(), asked) << "the announcement alone names the new primary";
}

// A replica's READONLY means nothing ran: the client asks the sentinels again and runs the
// command once more on the primary they name now, for single commands and transactions alike.
TEST_F(SentinelClientTest, AReplicasReadOnlyAnswerIsRetriedOnThePrimaryNamedNow) {
  // Each pass builds new nodes, a new sentinel and a new client, since the first pass leaves a as
  // a replica.
  for (bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "transaction" : "single command");
    auto a = Node();
    auto b = Node();
    FakeSentinel sentinel;
    sentinel.NamePrimary(a.Address());
    auto client = ThroughSentinels({sentinel.Address()});
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "k", "1"));
    });

    // Failed over behind the client's back: a follows b, the sentinel names b, nobody announces.
    auto direct = Direct(a);
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_OK(co_await direct->Do(bg_, {"REPLICAOF", "127.0.0.1", std::to_string(b.Port())}));
    });
    // Changed after the client has settled on a, and before the next write: the client learns of b
    // only by asking again.
    sentinel.NamePrimary(b.Address());
    Run([&]() -> asio::awaitable<void> {
      if (transaction) {
        Pipeline p = Pipeline::Tx();
        p.Set("k", "2");
        // Get returns a handle that is read after Exec. Seeing "2" there shows that the set and
        // the get ran together in the repeated transaction.
        auto read = p.Get("k");
        CO_ASSERT_NO_ERROR(co_await client->Exec(bg_, p));
        EXPECT_EQ(*p.Str(read), "2");
      } else {
        CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "k", "2"));
      }
    });
    EXPECT_EQ(ValueOn(b, "k"), "2");
  }
}

TEST_F(SentinelClientTest, APrimaryThatWentAwayIsAskedForAgainBeforeTheNextDial) {
  auto a = Node();
  auto b = Node();
  FakeSentinel sentinel;
  sentinel.NamePrimary(a.Address());
  auto client = ThroughSentinels({sentinel.Address()});
  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "k", "1")); });
  // Here the node disappears instead of turning into a replica, so there is no READONLY answer to
  // react to, only a closed connection. Nothing is announced either.
  a.Stop();
  sentinel.NamePrimary(b.Address());
  std::this_thread::sleep_for(100ms);  // the client sees its connection closed
  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "k", "2")); });
  EXPECT_EQ(ValueOn(b, "k"), "2");
}

TEST_F(SentinelClientTest, SentinelsThatAreGoneLeaveTheKnownPrimaryInUse) {
  auto a = Node();
  // Held by pointer so that it can be destroyed in the middle of the test, which closes its
  // listener and connections.
  auto sentinel = std::make_unique<FakeSentinel>();
  sentinel->NamePrimary(a.Address());
  auto client = ThroughSentinels({sentinel->Address()});
  Run([&]() -> asio::awaitable<void> { CO_ASSERT_NO_ERROR(co_await client->Set(bg_, "k", "1")); });
  sentinel.reset();
  auto direct = Direct(a);
  Run([&]() -> asio::awaitable<void> {
    // Drops the client's connections to a, so the next command has to dial again with no sentinel
    // to ask. SKIPME spares the connection that sends the command, which can then receive its
    // reply.
    CO_ASSERT_OK(co_await direct->Do(bg_, {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}));
  });
  std::this_thread::sleep_for(100ms);
  Run([&]() -> asio::awaitable<void> {
    auto v = co_await client->Get(bg_, "k");
    CO_ASSERT_OK(v);
    EXPECT_EQ(*v, "1");
  });
}

TEST_F(SentinelClientTest, NoPrimaryToBeFoundIsAClearErrorWithoutWaiting) {
  // No primary is ever set on it, so it answers the question with a nil array.
  FakeSentinel knows_nothing;
  const std::string nobody = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::vector<std::string> sentinels;
    std::string want;
  };
  // The third case puts an unreachable sentinel first: the client must go on to the next one and
  // report its answer.
  const Case cases[] = {
      {{knows_nothing.Address()}, "does not know quorvex"},
      {{nobody}, "redis: dial " + nobody},
      {{nobody, knows_nothing.Address()}, "does not know quorvex"},
  };
  for (const auto& c : cases) {
    auto client = ThroughSentinels(c.sentinels);
    auto started = std::chrono::steady_clock::now();
    Run([&]() -> asio::awaitable<void> {
      Error err = co_await client->Ping(bg_);
      CO_ASSERT_TRUE(static_cast<bool>(err));
      EXPECT_NE(err.Message().find("redis: no sentinel named the primary of quorvex"),
                std::string::npos)
          << err.Message();
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
      EXPECT_EQ(err.Message().find(kPassword), std::string::npos);
    });
    // The dial timeout is 2s, so ending sooner shows that the client did not sit it out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

// A blocking stream read in progress ends on the old primary; the next one reads from the new.
TEST_F(SentinelClientTest, BlockingReadsMoveToTheAnnouncedPrimary) {
  auto a = Node();
  auto b = Node();
  FakeSentinel sentinel;
  sentinel.NamePrimary(a.Address());
  auto client = ThroughSentinels({sentinel.Address()});
  // The group must exist on both nodes, or reads after the switch would fail. Starting at "$", it
  // delivers only entries added later.
  for (auto* node : {&a, &b}) {
    auto direct = Direct(*node);
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await direct->XGroupCreate(bg_, "events", "g", "$", true));
    });
  }
  for (int i = 0; i < 200 && sentinel.Subscribers() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Named, not a temporary: the coroutine runs on after this statement and uses its captures.
  auto read_loop = [&]() -> asio::awaitable<std::string> {
    XReadGroupArgs args{
        .Group = "g", .Consumer = "c", .Streams = {"events"}, .Count = 1, .Block = 300ms};
    // Thirty reads of 300ms block for about 9s at most, within the 10s the test waits below.
    // Failed and empty reads are just tried again, since the read cut off by the switch may end
    // either way.
    for (int i = 0; i < 30; ++i) {
      auto read = co_await client->XReadGroup(bg_, args);
      if (read.ok() && !read->empty()) co_return read->front().Messages.front().ID;
    }
    co_return "nothing read";
  };
  auto reading = quorvex::testing::Launch(pool_.Context(1), read_loop());
  // Lets a read start blocking on a before the switch is announced.
  std::this_thread::sleep_for(100ms);
  sentinel.Announce("quorvex 127.0.0.1 " + std::to_string(a.Port()) + " 127.0.0.1 " +
                    std::to_string(b.Port()));
  // The entry is added on b alone, so a matching id proves that the loop read from b. If adding
  // fails, id holds the error text and the comparison fails.
  auto direct_b = Direct(b);
  std::string id = Run([&]() -> asio::awaitable<std::string> {
    auto added =
        co_await direct_b->XAdd(bg_, XAddArgs{.Stream = "events", .Values = {{"data", "x"}}});
    co_return added.ok() ? *added : added.error().Message();
  });
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*reading.get(), id);
}

}  // namespace
}  // namespace quorvex::common::redis::testing
