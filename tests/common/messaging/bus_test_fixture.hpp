// Shared pieces of the message bus tests: a fixture with a two-thread I/O pool, a private
// database of the test redis-server and a plain client to look at the streams; a log sink that
// keeps every entry with the time it was written; a handler that records what it was given.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/logger.hpp"
#include "common/messaging/redis_message.hpp"
#include "common/messaging/redis_publisher.hpp"
#include "common/messaging/redis_subscriber.hpp"
#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "support/co_assert.hpp"
#include "support/redis_db.hpp"
#include "support/run_sync.hpp"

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

  void Write(std::string_view line) override;

  // The entries whose message is `msg`, in order.
  std::vector<Entry> With(std::string_view msg) const;
  std::size_t Count(std::string_view msg) const { return With(msg).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

logger::Logger CaptureLogger(std::shared_ptr<LogSink> sink);

// Short timings, so that the tests wait tenths of seconds rather than seconds.
BusOptions FastOptions();

// Polls `pred` from the test thread until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s);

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

  MessageHandler Handler() const;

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
std::string EntryID(const Message& m);

Message Envelope(std::string id, std::string payload);

class BusTest : public ::testing::Test {
 protected:
  // Runs the coroutine made by `f` on the pool's thread `i` and waits for it.
  template <class F>
  auto Run(F&& f, std::size_t i = 0) {
    return quorvex::testing::RunOn(pool_.Context(i), f());
  }

  // Lets every thread of the pool run what was posted to it so far.
  void Drain();

  void SetUp() override;
  void TearDown() override;

  static RedisConfig Config(std::string address, int database);

  // A bus on `cfg` (the fixture's database by default), closed at the end of the test.
  std::shared_ptr<RedisMessage> OpenBus(std::optional<RedisConfig> cfg = std::nullopt,
                                        BusOptions options = FastOptions());
  // A subscriber of `bus`, unsubscribed at the end of the test.
  std::shared_ptr<RedisSubscriber> Subscriber(const std::shared_ptr<RedisMessage>& bus,
                                              std::vector<std::string> topics,
                                              std::string group = "proxy");
  common::Error Subscribe(const std::shared_ptr<RedisSubscriber>& s, MessageHandler h,
                          std::size_t thread = 0);
  common::Error Publish(const std::shared_ptr<RedisMessage>& bus, const std::string& topic,
                        Message& m);
  // Entries of `stream`, oldest first.
  std::vector<redis::XMessage> Range(const std::string& stream);
  // Pending entries of the group on `stream` (every consumer).
  std::vector<redis::XPendingEntry> Pending(const std::string& stream,
                                            const std::string& group = "proxy");
  std::string XAdd(const std::string& stream, redis::FieldValues values);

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
