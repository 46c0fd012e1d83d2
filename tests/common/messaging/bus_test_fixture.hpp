// Shared pieces of the message bus tests: a fixture with a two-thread I/O pool, a private
// database of the test redis-server and a plain client to look at the streams; a log sink that
// keeps every entry with the time it was written; a handler that records what it was given.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/logger.hpp"
#include "common/logger/stacktrace.hpp"
#include "common/messaging/redis_message.hpp"
#include "common/messaging/redis_publisher.hpp"
#include "common/messaging/redis_subscriber.hpp"
#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "support/co_assert.hpp"
#include "support/redis_db.hpp"

namespace quorvex::common::messaging::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Keeps every log entry (JSON lines) with the time it was written.
class LogSink : public logger::Sink {
 public:
  struct Entry {
    SteadyClock::time_point at;
    std::string msg;
    std::string line;
  };

  void Write(std::string_view line) override {
    Entry e{SteadyClock::now(), {}, std::string(line)};
    auto v = boost::json::parse(line);
    if (const auto* m = v.as_object().if_contains("msg")) e.msg = m->as_string().c_str();
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
  }

  // The entries whose message is `msg`, in order.
  std::vector<Entry> With(std::string_view msg) const {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    for (const auto& e : entries_) {
      if (e.msg == msg) out.push_back(e);
    }
    return out;
  }
  std::size_t Count(std::string_view msg) const { return With(msg).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

inline logger::Logger CaptureLogger(std::shared_ptr<LogSink> sink) {
  logger::Config cfg;
  cfg.Level = "debug";
  auto l = logger::Logger::NewWithSink(cfg, /*isDebug=*/false, std::move(sink));
  if (!l.ok()) throw std::runtime_error(l.error().Message());
  return *l;
}

// Short timings, so that the tests wait tenths of seconds rather than seconds.
inline BusOptions FastOptions() {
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
  o.PendingCheckInterval = 100ms;
  o.ReadErrorPause = 100ms;
  return o;
}

// Polls `pred` from the test thread until it holds or `timeout` passes.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  auto until = SteadyClock::now() + timeout;
  while (SteadyClock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A handler that records each message it is given. `decide` chooses the handler's answer (success
// when absent). The record is shared with the handler, which may outlive the recorder (the
// subscription ends in TearDown).
class Recorder {
 public:
  struct Call {
    SteadyClock::time_point at;
    Message message;
    std::optional<Context::Clock::duration> remaining;  // of the handler's context
  };
  using Decide = std::function<common::Error(const Message&, int call)>;

  explicit Recorder(Decide decide = {}) : state_(std::make_shared<State>()) {
    state_->decide = std::move(decide);
  }

  MessageHandler Handler() const {
    return
        [state = state_](const Context& ctx, const Message& m) -> asio::awaitable<common::Error> {
          std::lock_guard lock(state->mu);
          state->calls.push_back(Call{SteadyClock::now(), m, ctx.Remaining()});
          co_return state->decide ? state->decide(m, static_cast<int>(state->calls.size()))
                                  : common::Error();
        };
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }
  std::size_t Count() const { return Calls().size(); }

 private:
  struct State {
    Decide decide;
    std::mutex mu;
    std::vector<Call> calls;
  };
  std::shared_ptr<State> state_;
};

// The entry ID a message was published or received with.
inline std::string EntryID(const Message& m) {
  const auto* id = m.Internal(kRedisMessageIDKey);
  const auto* s = id ? std::any_cast<std::string>(id) : nullptr;
  return s ? *s : std::string();
}

inline Message Envelope(std::string id, std::string payload) {
  Message m;
  m.ID = std::move(id);
  m.Timestamp = std::chrono::system_clock::now();
  m.Payload = std::move(payload);
  return m;
}

class BusTest : public ::testing::Test {
 protected:
  // Runs the coroutine made by `f` on the pool's thread `i` and waits for it.
  template <class F>
  auto Run(F&& f, std::size_t i = 0) {
    return runtime::RunSync(pool_.Context(i), f());
  }

  // Lets every thread of the pool run what was posted to it so far.
  void Drain() {
    for (std::size_t i = 0; i < pool_.Size(); ++i) {
      runtime::RunSync(pool_.Context(i), []() -> asio::awaitable<void> { co_return; }());
    }
  }

  void SetUp() override {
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

  void TearDown() override {
    if (target_.address.empty()) return;  // failed before the pool started
    for (auto& s : subscribers_) {
      if (s->IsSubscribed())
        Run([&]() -> asio::awaitable<void> { (void)co_await s->Unsubscribe(); });
    }
    for (auto& b : buses_) b->Close();
    if (redis_) redis_->Close();
    Drain();
    pool_.Stop();
  }

  static RedisConfig Config(std::string address, int database) {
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
  std::shared_ptr<RedisMessage> OpenBus(std::optional<RedisConfig> cfg = std::nullopt,
                                        BusOptions options = FastOptions()) {
    auto bus = Run([&]() -> asio::awaitable<Result<std::shared_ptr<RedisMessage>>> {
      co_return co_await NewRedisMessageBus(cfg ? *cfg : cfg_, Logger(), options);
    });
    if (!bus.ok()) throw std::runtime_error(bus.error().Message());
    buses_.push_back(*bus);
    return *bus;
  }

  // A subscriber of `bus`, unsubscribed at the end of the test.
  std::shared_ptr<RedisSubscriber> Subscriber(const std::shared_ptr<RedisMessage>& bus,
                                              std::vector<std::string> topics,
                                              std::string group = "proxy") {
    auto s = std::dynamic_pointer_cast<RedisSubscriber>(bus->Subscriber(topics, group));
    subscribers_.push_back(s);
    return s;
  }

  common::Error Subscribe(const std::shared_ptr<RedisSubscriber>& s, MessageHandler h,
                          std::size_t thread = 0) {
    return Run([&]() -> asio::awaitable<common::Error> { co_return co_await s->Subscribe(h); },
               thread);
  }

  common::Error Publish(const std::shared_ptr<RedisMessage>& bus, const std::string& topic,
                        Message& m) {
    auto p = bus->Publisher(topic);
    return Run([&]() -> asio::awaitable<common::Error> { co_return co_await p->Publish(bg_, m); },
               1);
  }

  // Entries of `stream`, oldest first.
  std::vector<redis::XMessage> Range(const std::string& stream) {
    auto r = Run([&]() -> asio::awaitable<Result<redis::Reply>> {
      co_return co_await redis_->Do(bg_, redis::Command{"XRANGE", stream, "-", "+"});
    });
    if (!r.ok()) throw std::runtime_error(r.error().Message());
    auto entries = redis::ParseXMessages(*r);
    if (!entries.ok()) throw std::runtime_error(entries.error().Message());
    return *entries;
  }

  // Pending entries of the group on `stream` (every consumer).
  std::vector<redis::XPendingEntry> Pending(const std::string& stream,
                                            const std::string& group = "proxy") {
    auto r = Run([&]() -> asio::awaitable<Result<std::vector<redis::XPendingEntry>>> {
      co_return co_await redis_->XPendingExt(
          bg_, redis::XPendingExtArgs{.Stream = stream, .Group = group, .Count = 100});
    });
    if (!r.ok()) throw std::runtime_error(r.error().Message());
    return *r;
  }

  std::string XAdd(const std::string& stream, redis::FieldValues values) {
    auto id = Run([&]() -> asio::awaitable<Result<std::string>> {
      co_return co_await redis_->XAdd(bg_, redis::XAddArgs{.Stream = stream, .Values = values});
    });
    if (!id.ok()) throw std::runtime_error(id.error().Message());
    return *id;
  }

  logger::Logger Logger() { return CaptureLogger(logs_); }

  quorvex::testing::RedisTarget target_;
  runtime::IoPool pool_{2};
  RedisConfig cfg_;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<LogSink> logs_ = std::make_shared<LogSink>();
  std::vector<std::shared_ptr<RedisMessage>> buses_;
  std::vector<std::shared_ptr<RedisSubscriber>> subscribers_;
  Context bg_ = Context::Background();
};

}  // namespace quorvex::common::messaging::testing
