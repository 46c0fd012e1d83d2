#include "bus_test_fixture.hpp"

#include <boost/json/parse.hpp>
#include <thread>

#include "common/logger/stacktrace.hpp"

namespace quorvex::common::messaging::testing {

void LogSink::Write(std::string_view line) {
  Entry e{SteadyClock::now(), {}, std::string(line)};
  auto v = boost::json::parse(line);
  if (const auto* m = v.as_object().if_contains("msg")) e.msg = m->as_string().c_str();
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
}

std::vector<LogSink::Entry> LogSink::With(std::string_view msg) const {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  for (const auto& e : entries_) {
    if (e.msg == msg) out.push_back(e);
  }
  return out;
}

logger::Logger CaptureLogger(std::shared_ptr<LogSink> sink) {
  logger::Config cfg;
  cfg.Level = "debug";
  auto l = logger::Logger::NewWithSink(cfg, /*isDebug=*/false, std::move(sink));
  if (!l.ok()) throw std::runtime_error(l.error().Message());
  return *l;
}

BusOptions FastOptions() {
  BusOptions o;
  o.HealthCheckInterval = 100ms;
  o.ReconnectInterval = 50ms;
  o.MaxReconnectInterval = 400ms;
  o.Retry = RetryPolicy{.MaxRetries = 3,
                        .InitialBackoff = 5ms,
                        .MaxBackoff = 20ms,
                        .BackoffMultiplier = 2.0,
                        .ShouldRetry = DefaultShouldRetry};
  o.StreamBlock = 200ms;
  // With `ClaimMinIdleTime` zero a pending pass also claims the entries the read loop is still
  // handling, so a test that counts deliveries would see doubles on a slow machine. Tests of the
  // pending pass set their own interval.
  o.PendingCheckInterval = 1h;
  o.ReadErrorPause = 100ms;
  return o;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = SteadyClock::now() + timeout;
  while (SteadyClock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

MessageHandler Recorder::Handler() const {
  return [state = state_](const Context& ctx, const Message& m) -> asio::awaitable<common::Error> {
    std::lock_guard lock(state->mu);
    state->calls.push_back(Call{SteadyClock::now(), m, ctx.Remaining()});
    co_return state->decide ? state->decide(m, static_cast<int>(state->calls.size()))
                            : common::Error();
  };
}

std::string EntryID(const Message& m) {
  const auto* id = m.Internal(kRedisMessageIDKey);
  const auto* s = id ? std::any_cast<std::string>(id) : nullptr;
  return s ? *s : std::string();
}

Message Envelope(std::string id, std::string payload) {
  Message m;
  m.ID = std::move(id);
  m.Timestamp = std::chrono::system_clock::now();
  m.Payload = std::move(payload);
  return m;
}

void BusTest::Drain() {
  quorvex::testing::Drain(pool_);
}

void BusTest::SetUp() {
  target_ = quorvex::testing::AcquireRedisDatabase();
  if (target_.address.empty()) FAIL() << quorvex::testing::kNoTestRedis;
  // The first stack trace of a process reads its debug information, which takes long under
  // the sanitizers; error entries carry one. Pay for it here, not on an I/O thread mid-test.
  (void)logger::CaptureStack(nullptr);
  pool_.Start();
  cfg_ = Config(target_.address, target_.database);
  // The looking client waits longer than the bus, so that a slow moment of a loaded machine
  // does not fail the test's own reads.
  RedisConfig look = cfg_;
  look.ReadTimeout = 10s;
  look.WriteTimeout = 10s;
  auto c = redis::Client::New(look);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  redis_ = *c;
}

void BusTest::TearDown() {
  if (target_.address.empty()) return;  // failed before the pool started
  for (auto& s : subscribers_) {
    if (s->IsSubscribed()) Run([&]() -> asio::awaitable<void> { (void)co_await s->Unsubscribe(); });
  }
  for (auto& b : buses_) b->Close();
  if (redis_) redis_->Close();
  Drain();
  pool_.Stop();
}

RedisConfig BusTest::Config(std::string address, int database) {
  RedisConfig cfg;
  cfg.Address = std::move(address);
  cfg.Database = database;
  cfg.PoolSize = 10;
  cfg.DialTimeout = 1s;
  cfg.ReadTimeout = 1s;
  cfg.WriteTimeout = 1s;
  return cfg;
}

// A bus on `cfg` (the fixture's database by default), closed at the end of the test.
std::shared_ptr<RedisMessage> BusTest::OpenBus(std::optional<RedisConfig> cfg, BusOptions options) {
  auto bus = Run([&]() -> asio::awaitable<Result<std::shared_ptr<RedisMessage>>> {
    co_return co_await NewRedisMessageBus(cfg ? *cfg : cfg_, Logger(), options);
  });
  if (!bus.ok()) throw std::runtime_error(bus.error().Message());
  buses_.push_back(*bus);
  return *bus;
}

// A subscriber of `bus`, unsubscribed at the end of the test.
std::shared_ptr<RedisSubscriber> BusTest::Subscriber(const std::shared_ptr<RedisMessage>& bus,
                                                     std::vector<std::string> topics,
                                                     std::string group) {
  auto s = std::dynamic_pointer_cast<RedisSubscriber>(bus->Subscriber(topics, group));
  subscribers_.push_back(s);
  return s;
}

common::Error BusTest::Subscribe(const std::shared_ptr<RedisSubscriber>& s, MessageHandler h,
                                 std::size_t thread) {
  return Run([&]() -> asio::awaitable<common::Error> { co_return co_await s->Subscribe(h); },
             thread);
}

common::Error BusTest::Publish(const std::shared_ptr<RedisMessage>& bus, const std::string& topic,
                               Message& m) {
  auto p = bus->Publisher(topic);
  return Run([&]() -> asio::awaitable<common::Error> { co_return co_await p->Publish(bg_, m); }, 1);
}

// Entries of `stream`, oldest first.
std::vector<redis::XMessage> BusTest::Range(const std::string& stream) {
  auto r = Run([&]() -> asio::awaitable<Result<redis::Reply>> {
    co_return co_await redis_->Do(bg_, redis::Command{"XRANGE", stream, "-", "+"});
  });
  if (!r.ok()) throw std::runtime_error(r.error().Message());
  auto entries = redis::ParseXMessages(*r);
  if (!entries.ok()) throw std::runtime_error(entries.error().Message());
  return *entries;
}

// Pending entries of the group on `stream` (every consumer).
std::vector<redis::XPendingEntry> BusTest::Pending(const std::string& stream,
                                                   const std::string& group) {
  auto r = Run([&]() -> asio::awaitable<Result<std::vector<redis::XPendingEntry>>> {
    co_return co_await redis_->XPendingExt(
        bg_, redis::XPendingExtArgs{.Stream = stream, .Group = group, .Count = 100});
  });
  if (!r.ok()) throw std::runtime_error(r.error().Message());
  return *r;
}

std::string BusTest::XAdd(const std::string& stream, redis::FieldValues values) {
  auto id = Run([&]() -> asio::awaitable<Result<std::string>> {
    co_return co_await redis_->XAdd(bg_, redis::XAddArgs{.Stream = stream, .Values = values});
  });
  if (!id.ok()) throw std::runtime_error(id.error().Message());
  return *id;
}

}  // namespace quorvex::common::messaging::testing
