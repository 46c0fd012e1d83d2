/*
 * Tests the bus object itself: validation of its settings, opening and closing, creation of
 * streams and consumer groups, the background health watch and TLS. NewMessageBus refuses a
 * missing logger or bad settings, connects, and makes a first health check before it hands out the
 * bus; OpenBus gives the concrete type, whose ensure methods and client the tests use directly.
 * The tests that stop the server or need TLS start a PrivateRedis, which leaves the redis-server
 * of the other tests alone. Coroutines run on the pool while the test thread waits, and the timed
 * log entries show what the watch did.
 */
#include "common/messaging/redis_message.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "bus_test_fixture.hpp"
#include "common/messaging/errors.hpp"
#include "support/private_redis.hpp"
#include "support/test_certificates.hpp"

namespace quorvex::common::messaging::testing {
namespace {

using redis::testing::FreePort;
using redis::testing::PrivateRedis;

// Two rows break two settings at once to fix which one is reported: a missing address wins over a
// bad dial timeout, and the read timeout over the write timeout. Zero and negative durations are
// both refused.
TEST(ValidateTest, FirstFailingCheckWins) {
  RedisConfig good;
  good.Address = "127.0.0.1:6379";
  good.DialTimeout = 1s;
  good.ReadTimeout = 1s;
  good.WriteTimeout = 1s;
  EXPECT_FALSE(Validate(good));
  struct Case {
    std::function<void(RedisConfig&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](RedisConfig& c) { c.Address.clear(); }, "at least one Redis address must be provided"},
      {[](RedisConfig& c) {
         c.Address.clear();
         c.DialTimeout = 0s;
       },
       "at least one Redis address must be provided"},
      {[](RedisConfig& c) { c.DialTimeout = 0s; }, "redis dial timeout must be positive"},
      {[](RedisConfig& c) { c.DialTimeout = -1s; }, "redis dial timeout must be positive"},
      {[](RedisConfig& c) {
         c.ReadTimeout = 0s;
         c.WriteTimeout = 0s;
       },
       "redis read timeout must be positive"},
      {[](RedisConfig& c) { c.WriteTimeout = 0s; }, "redis write timeout must be positive"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy; otherwise an address cleared in the first row would decide
    // all the later ones.
    RedisConfig cfg = good;
    c.change(cfg);
    EXPECT_EQ(Validate(cfg).Message(), c.want);
  }
}

// Four ways in which opening can fail: no logger, invalid settings, no server, and a failed first
// health check. The first two give plain texts, while the last two give a
// MessageBusConnectionError whose Details tell them apart.
TEST_F(BusTest, NewMessageBusRefusesBadInput) {
  auto log = Logger();
  // The logger is passed as a pointer so that a missing one can be tested. Capturing the
  // parameters by reference is fine because Run returns only when the coroutine has finished.
  auto open = [&](RedisConfig cfg, const logger::Logger* l, Context ctx) {
    return Run([&]() -> asio::awaitable<Result<std::shared_ptr<MessageBus>>> {
      co_return co_await NewMessageBus(ctx, cfg, l, FastOptions());
    });
  };

  auto noLogger = open(cfg_, nullptr, bg_);
  ASSERT_FALSE(noLogger.ok());
  EXPECT_EQ(noLogger.error().Message(), "logger cannot be nil");

  // Validation comes before any connection is tried (the address is unreachable).
  RedisConfig invalid = cfg_;
  invalid.Address = "127.0.0.1:" + std::to_string(FreePort());
  invalid.WriteTimeout = 0s;
  auto bad = open(invalid, &log, bg_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "invalid message bus configuration: redis write timeout must be positive");

  RedisConfig unreachable = cfg_;
  unreachable.Address = "127.0.0.1:" + std::to_string(FreePort());
  auto down = open(unreachable, &log, bg_);
  ASSERT_FALSE(down.ok());
  const auto* conn = As<MessageBusConnectionError>(down.error());
  ASSERT_NE(conn, nullptr) << down.error().Message();
  EXPECT_EQ(conn->Details, "addresses=" + unreachable.Address);
  EXPECT_TRUE(Is(down.error(), ErrConnectionFailed));
  // The outer error says which addresses were tried; the bus error inside it holds the type and
  // the delay of one second before another try.
  const auto* cause = As<Error>(conn->Err);
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(cause->IsConnection());
  EXPECT_EQ(cause->RetryAfter, 1s);
  const std::string text = down.error().Message();
  EXPECT_EQ(text.rfind("failed to connect to message bus: connect: connection to messaging "
                       "platform failed: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("(addresses=" + unreachable.Address + ")"), std::string::npos) << text;

  // A first health check that fails (here: the caller's context is already cancelled) closes
  // the new bus and reports why.
  auto [cancelled, cancel] = bg_.WithCancel();
  cancel();
  auto unhealthy = open(cfg_, &log, cancelled);
  ASSERT_FALSE(unhealthy.ok());
  ASSERT_NE(As<MessageBusConnectionError>(unhealthy.error()), nullptr);
  EXPECT_EQ(As<MessageBusConnectionError>(unhealthy.error())->Details, "health check failed");
  EXPECT_TRUE(Is(unhealthy.error(), ErrCanceled));
  // Closing the new bus after the failed check must itself succeed; an entry here would mean that
  // the clean-up had failed as well.
  EXPECT_EQ(logs_->Count("Failed to close message bus after health check failure"), 0u);
}

// Close may be called again and still reports no error. Afterwards Health returns the fixed value
// itself, which the comparison with == requires; a wrap would not be enough.
TEST_F(BusTest, OpenHealthyAndClosedTwice) {
  auto log = Logger();
  auto opened = Run([&]() -> asio::awaitable<Result<std::shared_ptr<MessageBus>>> {
    co_return co_await NewMessageBus(bg_, cfg_, &log, FastOptions());
  });
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  auto bus = *opened;
  Run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await bus->Health(bg_));
    EXPECT_FALSE(bus->Close());
    EXPECT_FALSE(bus->Close());
    auto err = co_await bus->Health(bg_);
    EXPECT_TRUE(err == ErrMessageBusClosed) << err.Message();
    EXPECT_EQ(err.Message(), "message bus is closed");
  });
  // NewMessageBus returns the interface, so the cast is needed to reach openClient, which must
  // refuse with the same fixed value.
  auto redisBus = std::dynamic_pointer_cast<RedisMessage>(bus);
  ASSERT_NE(redisBus, nullptr);
  EXPECT_TRUE(redisBus->openClient().error() == ErrMessageBusClosed);
}

// The call can be repeated: the second one for "proxy" succeeds without adding anything, so three
// calls leave two groups, and "audit" joins a stream that already exists.
TEST_F(BusTest, ConsumerGroupOnAMissingStreamCreatesStreamMarkerAndGroup) {
  auto bus = OpenBus();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await bus->ensureConsumerGroup(bg_, "fresh", "proxy"));
    CO_ASSERT_NO_ERROR(co_await bus->ensureConsumerGroup(bg_, "fresh", "proxy"));
    CO_ASSERT_NO_ERROR(co_await bus->ensureConsumerGroup(bg_, "fresh", "audit"));
    auto groups = co_await redis_->XInfoGroups(bg_, "fresh");
    CO_ASSERT_OK(groups);
    CO_ASSERT_TRUE(groups->size() == 2);
    for (const auto& g : *groups) {
      // 0-0 lies below every entry ID, so a group at this position is still given whatever was
      // written before the group was created.
      EXPECT_EQ(g.LastDeliveredID, "0-0") << g.Name << " must start at the stream's beginning";
    }
    // An existing stream is left as it is.
    CO_ASSERT_NO_ERROR(co_await bus->ensureStreamExists(bg_, "fresh"));
  });
  auto entries = Range("fresh");
  // A single marker: neither the repeated group calls nor ensureStreamExists may add another.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Values, (redis::FieldValues{{"_init", "stream"}}));
}

// Redis lets only one caller create a group and answers the others with an error that it already
// exists. Members of a group that start together can run into this, so the losers must treat that
// answer as success.
TEST_F(BusTest, MembersRacingToCreateTheGroupAllSucceed) {
  auto bus = OpenBus();
  std::vector<std::future<common::Error>> racers;
  for (int i = 0; i < 8; ++i) {
    // The remainder puts four coroutines on each of the two threads, so that they overlap in
    // parallel and do not merely take turns on one.
    racers.push_back(asio::co_spawn(
        pool_.Context(i % 2),
        [&]() -> asio::awaitable<common::Error> {
          co_return co_await bus->ensureConsumerGroup(bg_, "raced", "proxy");
        },
        asio::use_future));
  }
  for (auto& r : racers) {
    // Waits for this racer to finish; an exception thrown in its coroutine would be thrown again
    // here.
    auto err = r.get();
    EXPECT_FALSE(err) << err.Message();
  }
  auto groups = Run([&]() -> asio::awaitable<Result<std::vector<redis::XInfoGroup>>> {
    co_return co_await redis_->XInfoGroups(bg_, "raced");
  });
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1u);
  // Losing the race is a normal outcome, so it must not show up in the log as a failure either.
  EXPECT_EQ(logs_->Count("Failed to create consumer group"), 0u);
}

// A string key makes the stream commands fail with WRONGTYPE. The two methods wrap the failure
// differently: ensureStreamExists reports the operation "stream", and ensureConsumerGroup reports
// "consumer_group" with its fixed value. Both mark it temporary.
TEST_F(BusTest, StreamAndGroupFailuresAreTemporaryBusErrors) {
  auto bus = OpenBus();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await redis_->Set(bg_, "plain", "text"));
    auto err = co_await bus->ensureStreamExists(bg_, "plain");
    CO_ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("stream: stream operation failed: WRONGTYPE", 0), 0u)
        << err.Message();
    EXPECT_NE(err.Message().find("(topic: plain)"), std::string::npos);
    EXPECT_TRUE(As<Error>(err)->IsTemporary());

    err = co_await bus->ensureConsumerGroup(bg_, "plain", "proxy");
    CO_ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrConsumerGroupFailed)) << err.Message();
    EXPECT_TRUE(As<Error>(err)->IsTemporary());
    EXPECT_EQ(As<Error>(err)->Operation, "consumer_group");
  });
  // Two calls failed, but this entry is written just once.
  EXPECT_EQ(logs_->Count("Failed to get group info"), 1u);
}

// The health watch: failed checks, reconnection back-off, the swap to a fresh client, the reset
// of the back-off after a success, and the end of the watch at Close.
//
// The client itself dials again when the server is back, so a plain health check may pass
// without any swap; the server is therefore brought back during the third back-off wait, which
// the reconnection then ends.
TEST_F(BusTest, HealthWatchReconnectsWithBackoff) {
  PrivateRedis server;
  BusOptions options = FastOptions();
  // The waits double from this base: 200, 400 and 800 ms. The limit of 2 s lies above the third,
  // so it plays no part here.
  options.ReconnectInterval = 200ms;
  options.MaxReconnectInterval = 2s;
  auto bus = OpenBus(Config(server.Address(), 0), options);
  // Kept so that the swap can be seen later as a different client.
  auto before = bus->client();

  server.Stop();
  // The third failed check is logged before the third wait begins, so seeing it leaves most of the
  // 800 ms to start the server again.
  ASSERT_TRUE(Eventually([&] { return logs_->Count("Redis health check failed.") >= 3; }, 10s));
  server.Start();  // within the third wait (800 ms)
  ASSERT_TRUE(
      Eventually([&] { return logs_->Count("Successfully reconnected to Redis") == 1; }, 10s));
  auto failed = logs_->With("Redis health check failed.");
  auto reconnectFailed = logs_->With("Failed to reconnect to Redis.");
  auto reconnected = logs_->With("Successfully reconnected to Redis");
  // The first two attempts met a stopped server and the third succeeded. The count must be exact,
  // because the code below pairs the entries by index.
  ASSERT_EQ(reconnectFailed.size(), 2u);
  // Each wait is measured from the failed check to the outcome of the reconnection after it. These
  // are lower bounds of 199, 399 and 799 ms, so a slow machine cannot break them; the millisecond
  // taken off allows for rounding of the timer.
  EXPECT_GE(reconnectFailed[0].at - failed[0].at, options.ReconnectInterval - 1ms);
  EXPECT_GE(reconnectFailed[1].at - failed[1].at, options.ReconnectInterval * 2 - 1ms);
  EXPECT_GE(reconnected[0].at - failed[2].at, options.ReconnectInterval * 4 - 1ms);
  EXPECT_NE(failed[0].line.find(R"("level":"alert")"), std::string::npos) << failed[0].line;
  EXPECT_NE(failed[0].line.find(R"("error":)"), std::string::npos) << failed[0].line;
  EXPECT_NE(bus->client(), before);
  Run([&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await bus->Health(bg_)); });

  // After the success the back-off starts again at the base interval (not at 4 times it).
  server.Stop();
  ASSERT_TRUE(Eventually([&] { return logs_->Count("Failed to reconnect to Redis.") == 3; }, 10s));
  failed = logs_->With("Redis health check failed.");
  reconnectFailed = logs_->With("Failed to reconnect to Redis.");
  ASSERT_GE(failed.size(), 4u);
  // Index 3 is the first failed check after the second stop, and index 2 the first failed
  // reconnection after it. This holds because the first outage left exactly three and two such
  // entries.
  auto waited = reconnectFailed[2].at - failed[3].at;
  EXPECT_GE(waited, options.ReconnectInterval - 1ms);
  // The bound is 500 ms: a wait of 200 ms fits below it with room for the connection attempt,
  // while a back-off still at 800 ms would exceed it.
  EXPECT_LT(waited, options.ReconnectInterval * 5 / 2) << "back-off was not reset";

  EXPECT_FALSE(bus->Close());
  // Counted only after Close has returned. The server is still down, so a watch that kept running
  // would go on adding entries during the pause.
  const std::size_t atClose = logs_->Count("Redis health check failed.");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(logs_->Count("Redis health check failed."), atClose) << "the watch outlived Close";
}

TEST_F(BusTest, ConnectsOverTLS) {
  // The server certificate covers both names by which the local server can be addressed, and the
  // bus is given the CA file to verify it with.
  auto pki = quorvex::testing::MakeTestPKI({"localhost"}, {"127.0.0.1"});
  auto ca = quorvex::testing::WriteTempFile("ca.pem", pki.CA.CertPEM);
  auto cert = quorvex::testing::WriteTempFile("server.pem", pki.Server.CertPEM);
  auto key = quorvex::testing::WriteTempFile("server.key", pki.Server.KeyPEM);
  // Redis asks TLS clients for a certificate by default; "--tls-auth-clients no" turns this off,
  // so the bus needs only the CA file.
  PrivateRedis server({"--tls-cert-file", cert, "--tls-key-file", key, "--tls-ca-cert-file", ca,
                       "--tls-auth-clients", "no"},
                      /*tls=*/true);
  auto log = Logger();
  auto open = [&](TLSConfig tls) {
    RedisConfig cfg = Config(server.Address(), 0);
    cfg.TLS = tls;
    return Run([&]() -> asio::awaitable<Result<std::shared_ptr<MessageBus>>> {
      co_return co_await NewMessageBus(bg_, cfg, &log, FastOptions());
    });
  };

  auto bus = open(TLSConfig{.Enabled = true, .CAFile = ca});
  ASSERT_TRUE(bus.ok()) << bus.error().Message();
  auto publisher = (*bus)->Publisher("secure");
  Run([&]() -> asio::awaitable<void> {
    Message m = Envelope("tls-1", "{}");
    EXPECT_FALSE(co_await publisher->Publish(bg_, m));
  });
  // Closed by hand, because this bus came from NewMessageBus and not from OpenBus, whose buses the
  // fixture closes at the end of the test.
  EXPECT_FALSE((*bus)->Close());

  // An unreadable CA file is reported under the usual outer prefix, but without the "connect:"
  // part that a failed dial has.
  auto missing = open(TLSConfig{.Enabled = true, .CAFile = ca + ".missing"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message().rfind("failed to connect to message bus: failed to read CA "
                                            "file: ",
                                            0),
            0u)
      << missing.error().Message();

  // Without TLS the server cannot be talked to.
  auto plain = open(TLSConfig{.Enabled = false});
  ASSERT_FALSE(plain.ok());
  // A server that expects TLS cannot answer plain commands, and the caller sees the same fixed
  // value as for an address where nobody listens.
  EXPECT_TRUE(Is(plain.error(), ErrConnectionFailed));
}

}  // namespace
}  // namespace quorvex::common::messaging::testing
