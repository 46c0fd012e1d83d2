/*
 * Reads topics as a member of a consumer group and passes each decoded message to a handler.
 * Subscribe joins the group on every topic and then starts two tasks that share one Run: one reads
 * new entries, the other claims entries left pending too long. Both feed processStreamMessages,
 * which acknowledges what was handled and leaves failures pending for a later claim. The two tasks
 * can have handler calls in progress at the same time, so the handler must allow overlap.
 * Unsubscribe cancels the Run and waits for both tasks to end.
 */
#include "common/messaging/redis_subscriber.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <climits>
#include <exception>
#include <mutex>

#include "common/messaging/errors.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/runtime/latch.hpp"

namespace quorvex::common::messaging {

namespace asio = boost::asio;
namespace lg = logger;
using namespace std::chrono_literals;

namespace {

// Redis applies this count per stream, so two topics can give 20 entries in one read. They are
// handled one after another while their idle time grows, so a batch slower than ClaimMinIdleTime
// can have its later entries claimed and handled elsewhere too.
constexpr std::int64_t kReadBatch = 10;
constexpr std::int64_t kPendingBatch = 10;
constexpr Nanos kPausePoll = 100ms;
constexpr Nanos kPendingRequestTimeout = 1s;
constexpr Nanos kHandlerTimeout = 30s;
constexpr Nanos kAckTimeout = 5s;

// Joins host, process ID and clock, as in "web1-4211-1700000000000000000". Each subscription thus
// gets a new name, and entries left pending under an older name come back through claiming.
std::string generateConsumerID() {
  // One byte more than gethostname may fill, so the text stays zero-terminated even if the name is
  // cut.
  char host[HOST_NAME_MAX + 1] = {};
  std::string hostname =
      ::gethostname(host, sizeof(host) - 1) == 0 && host[0] != '\0' ? host : "unknown";
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return fmt::format("{}-{}-{}", hostname, ::getpid(), now);
}

bool Contains(const common::Error& err, std::string_view text) {
  return err.Message().find(text) != std::string::npos;
}

boost::json::value FieldsOf(const redis::XMessage& entry) {
  boost::json::object o;
  for (const auto& [field, value] : entry.Values) o[field] = value;
  return o;
}

}  // namespace

// The state of one subscription, shared by the subscribing call and its two tasks. A later
// Subscribe makes a new Run, so cancelling or finishing an old one cannot touch its successor.
struct RedisSubscriber::Run {
  Context ctx;
  CancelFunc cancel;
  MessageHandler handler;
  std::string consumerID;
  // Tasks still running (the subscribing call counts as one until it has started the others).
  std::atomic<int> tasks{1};
  runtime::Latch ended;

  void TaskDone() {
    // fetch_sub returns the value before the subtraction, so 1 means this call brought the count
    // to zero.
    if (tasks.fetch_sub(1) == 1) ended.Fire();
  }

  // Marks a task as ended however its coroutine ends.
  struct TaskScope {
    explicit TaskScope(Run& r) : run(r) {}
    ~TaskScope() { run.TaskDone(); }
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;
    Run& run;
  };
};

RedisSubscriber::RedisSubscriber(std::vector<std::string> topics, std::string groupID,
                                 std::shared_ptr<RedisMessage> bus, RedisConfig config,
                                 logger::Logger logger)
    : topics_(std::move(topics)),
      groupID_(std::move(groupID)),
      bus_(std::move(bus)),
      config_(std::move(config)),
      logger_(std::move(logger)) {}

asio::awaitable<common::Error> RedisSubscriber::Subscribe(MessageHandler handler) {
  std::shared_ptr<Run> run;
  common::Error refused;
  {
    std::unique_lock lock(mu_);
    if (isSubscribed_) {
      refused = ErrAlreadySubscribed;
    } else if (!handler) {
      refused = NewSubscribeError(NewError("handler cannot be nil"), topics_, false);
    } else {
      run = std::make_shared<Run>();
      // Derived from the background context, so the subscription runs until it is cancelled
      // through this Run, not until some caller's context ends.
      std::tie(run->ctx, run->cancel) = Context::Background().WithCancel();
      run->handler = std::move(handler);
      run->consumerID = groupID_ + "-" + generateConsumerID();
      consumerID_ = run->consumerID;
      run_ = run;
      // Set before the group is joined, so a second Subscribe is refused while this one is still
      // waiting on Redis.
      isSubscribed_ = true;
      isPaused_ = false;
    }
  }
  if (refused) co_return refused;

  for (const auto& topic : topics_) {
    auto err = co_await RunWithRetry(
        run->ctx,
        [&](const Context& attempt) { return bus_->ensureConsumerGroup(attempt, topic, groupID_); },
        bus_->options().Retry);
    if (err) {
      // One failing topic undoes the whole subscription. Groups already created on earlier topics
      // stay in Redis, and a later Subscribe finds them there.
      run->cancel();
      {
        std::unique_lock lock(mu_);
        if (run_ == run) {
          run_.reset();
          isSubscribed_ = false;
        }
      }
      // Comes after the state is reset, so an Unsubscribe waiting on the latch wakes to find the
      // subscription already released.
      run->TaskDone();
      co_return NewSubscribeError(err, topics_, true);
    }
  }

  auto ex = co_await asio::this_coro::executor;
  // Raised before the tasks start, or a task ending at once could fire the latch early. The count
  // goes from 1 to 3, drops to 2 below, and reaches 0 when both tasks have ended.
  run->tasks += 2;
  runtime::Spawn(ex, consumeMessages(shared_from_this(), run));
  runtime::Spawn(ex, processPendingMessages(shared_from_this(), run));
  run->TaskDone();
  co_return common::Error();
}

// Once this returns, no handler call of the subscription is still running. It must not be awaited
// from inside the handler, since it would wait for the very task that is waiting for that handler.
// Until the tasks end, Subscribe keeps answering ErrAlreadySubscribed.
asio::awaitable<common::Error> RedisSubscriber::Unsubscribe() {
  std::shared_ptr<Run> run;
  {
    std::shared_lock lock(mu_);
    if (!isSubscribed_) co_return ErrNotSubscribed;
    run = run_;
  }
  run->cancel();
  // No lock is held while waiting: the tasks read the pause flag under it.
  co_await run->ended.Wait();
  {
    std::unique_lock lock(mu_);
    // Another Unsubscribe may have finished first and a new Subscribe may have begun; the
    // comparison keeps that newer run intact.
    if (run_ == run) {
      run_.reset();
      isSubscribed_ = false;
    }
  }
  co_return common::Error();
}

asio::awaitable<common::Error> RedisSubscriber::Acknowledge(const Context& ctx,
                                                            const Message& message) {
  {
    std::shared_lock lock(mu_);
    if (!isSubscribed_) co_return ErrNotSubscribed;
  }
  const auto* stored = message.Internal(kRedisMessageIDKey);
  // The pointer form of any_cast gives null instead of throwing when the stored value is not a
  // string, so that case ends in the same error as a missing ID.
  const auto* id = stored ? std::any_cast<std::string>(stored) : nullptr;
  if (!id) {
    co_return NewAcknowledgeError(NewError("message does not have Redis ID"), message.Topic, false);
  }
  auto acked = co_await bus_->client()->XAck(ctx, message.Topic, groupID_, {*id});
  if (!acked) co_return NewAcknowledgeError(acked.error(), message.Topic, true);
  co_return common::Error();
}

// Takes effect when a task next checks the flag: a read already waiting, and the batch it returns,
// are still handled.
common::Error RedisSubscriber::Pause() {
  std::unique_lock lock(mu_);
  if (!isSubscribed_) return ErrNotSubscribed;
  isPaused_ = true;
  return {};
}

common::Error RedisSubscriber::Resume() {
  std::unique_lock lock(mu_);
  if (!isSubscribed_) return ErrNotSubscribed;
  isPaused_ = false;
  return {};
}

bool RedisSubscriber::IsSubscribed() const {
  std::shared_lock lock(mu_);
  return isSubscribed_;
}

// Unsubscribe does not clear the name, so afterwards this still gives that of the last
// subscription.
std::string RedisSubscriber::ConsumerID() const {
  std::shared_lock lock(mu_);
  return consumerID_;
}

bool RedisSubscriber::paused() const {
  std::shared_lock lock(mu_);
  return isPaused_;
}

asio::awaitable<void> RedisSubscriber::consumeMessages(std::shared_ptr<RedisSubscriber> self,
                                                       std::shared_ptr<Run> run) {
  Run::TaskScope scope(*run);
  const BusOptions& options = self->bus_->options();
  // The client must wait longer than the server blocks, or every quiet read would time out. A 1 s
  // block with a 3 s ReadTimeout gives 4 s; with no ReadTimeout it gives 2 s.
  const Nanos readDeadline =
      options.StreamBlock +
      (self->config_.ReadTimeout.count() > 0 ? self->config_.ReadTimeout : Nanos(1s));
  redis::XReadGroupArgs args{.Group = self->groupID_,
                             .Consumer = run->consumerID,
                             .Streams = self->topics_,
                             .Count = kReadBatch,
                             .Block = options.StreamBlock};
  while (!run->ctx.Done()) {
    if (self->paused()) {
      co_await runtime::SleepFor(run->ctx, kPausePoll);
      continue;
    }
    auto read = co_await self->bus_->client()->XReadGroup(run->ctx.WithTimeout(readDeadline), args);
    if (read) {
      for (const auto& stream : *read) {
        co_await self->processStreamMessages(*run, stream.Messages, stream.Stream);
      }
      continue;
    }
    const common::Error& err = read.error();
    if (Is(err, redis::ErrNil)) continue;  // nothing arrived within the block time
    // The stream or its group has disappeared. Every topic is checked again, and as a new group
    // starts at "0", entries still in the stream are delivered once more.
    if (Contains(err, "NOGROUP")) {
      for (const auto& topic : self->topics_) {
        if (auto e = co_await self->bus_->ensureConsumerGroup(run->ctx, topic, self->groupID_)) {
          self->logger_.Error("Error creating consumer group for topic",
                              {lg::String("topic", topic), lg::Err(e)});
        }
      }
      continue;
    }
    if (Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded)) continue;
    self->logger_.Error(
        "Error reading from Redis streams",
        {lg::Err(err), lg::Strings("topics", self->topics_), lg::String("group_id", self->groupID_),
         lg::String("consumer_id", run->consumerID)});
    co_await runtime::SleepFor(run->ctx, options.ReadErrorPause);
  }
}

asio::awaitable<void> RedisSubscriber::processPendingMessages(std::shared_ptr<RedisSubscriber> self,
                                                              std::shared_ptr<Run> run) {
  Run::TaskScope scope(*run);
  const Nanos interval = self->bus_->options().PendingCheckInterval;
  // Ticks at fixed times, as a ticker does: a pass that overruns skips the ticks it missed.
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    auto wait = next - std::chrono::steady_clock::now();
    // With a 10 s interval, a pass that starts at 10 s and ends at 35 s leaves a negative wait,
    // raised to 0: the next pass runs at once, and the tick after it is at 40 s.
    if (co_await runtime::SleepFor(run->ctx, std::max<Nanos>(wait, Nanos{0}))) co_return;
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += interval;
    if (self->paused()) continue;

    for (const auto& topic : self->topics_) {
      if (run->ctx.Done()) co_return;
      auto client = self->bus_->client();
      auto pending = co_await client->XPendingExt(
          run->ctx.WithTimeout(kPendingRequestTimeout),
          redis::XPendingExtArgs{.Stream = topic, .Group = self->groupID_, .Count = kPendingBatch});
      if (!pending) {
        const auto& err = pending.error();
        // A missing group is not logged here because consumeMessages recreates it.
        if (!Is(err, redis::ErrNil) && !Contains(err, "NOGROUP")) {
          self->logger_.Error(
              "Error getting pending messages for topic",
              {lg::String("topic", topic), lg::Err(err), lg::String("group_id", self->groupID_),
               lg::String("consumer_id", run->consumerID)});
        }
        continue;
      }
      std::vector<std::string> ids;
      for (const auto& entry : *pending) {
        // Entries of all members count, this consumer's own failures included. The limit is
        // strict: at 60 s, an entry idle for exactly 60 s waits for a later pass. XClaim checks
        // MinIdle again on the server, so an entry another member has just claimed is passed over.
        if (entry.Idle > self->config_.ClaimMinIdleTime) ids.push_back(entry.ID);
      }
      if (ids.empty()) continue;
      auto claimed =
          co_await client->XClaim(run->ctx.WithTimeout(kPendingRequestTimeout),
                                  redis::XClaimArgs{.Stream = topic,
                                                    .Group = self->groupID_,
                                                    .Consumer = run->consumerID,
                                                    .MinIdle = self->config_.ClaimMinIdleTime,
                                                    .Messages = ids});
      if (!claimed) {
        self->logger_.Error(
            "Error claiming messages for topic",
            {lg::String("topic", topic), lg::Err(claimed.error()),
             lg::String("group_id", self->groupID_), lg::String("consumer_id", run->consumerID),
             lg::Int("message_count", static_cast<std::int64_t>(ids.size()))});
        continue;
      }
      co_await self->processStreamMessages(*run, *claimed, topic);
    }
  }
}

// Entries that could never be handled (the marker, no data field, undecodable text) are
// acknowledged so that they leave the pending list. A handler error leaves the entry pending, to
// be claimed again once it has been idle long enough.
asio::awaitable<void> RedisSubscriber::processStreamMessages(
    const Run& run, const std::vector<redis::XMessage>& entries, const std::string& stream) {
  for (const auto& entry : entries) {
    if (const auto* marker = entry.Field("_init"); marker && *marker == "stream") {
      logger_.Debug("Skipping initialization message",
                    {lg::String("topic", stream), lg::String("message_id", entry.ID)});
      co_await ackMessage(run, stream, entry.ID);
      continue;
    }
    const auto* data = entry.Field("data");
    if (!data) {
      logger_.Debug("Message has no 'data' field, skipping",
                    {lg::String("topic", stream), lg::String("message_id", entry.ID),
                     lg::Any("values", FieldsOf(entry))});
      co_await ackMessage(run, stream, entry.ID);
      continue;
    }
    Message message;
    if (auto err = message.Unmarshal(*data)) {
      logger_.Error("Error deserializing message", {lg::Err(err)});
      co_await ackMessage(run, stream, entry.ID);
      continue;
    }
    // Acknowledge uses Topic as the stream key and the internal ID as the entry, so both must
    // describe where this entry was actually read.
    message.Topic = stream;
    message.SetInternal(std::string(kRedisMessageIDKey), entry.ID);
    if (auto err = co_await processMessage(run, message)) {
      logger_.Error("Error processing message",
                    {lg::Err(err), lg::String("topic", stream), lg::String("message_id", entry.ID),
                     lg::String("consumer_id", run.consumerID)});
      continue;
    }
    co_await ackMessage(run, stream, entry.ID);
  }
}

asio::awaitable<common::Error> RedisSubscriber::processMessage(const Run& run,
                                                               const Message& message) {
  // After a cancel, the rest of a batch fails here without reaching the handler and stays pending
  // for another consumer.
  if (auto err = run.ctx.Err()) co_return err;
  try {
    // The co_await must stay inside the try block, or an exception from the handler would end the
    // whole task. The 30 s limit acts through the context, so a handler has to observe it.
    co_return co_await run.handler(run.ctx.WithTimeout(kHandlerTimeout), message);
  } catch (const std::exception& e) {
    co_return Errorf("message handler failed: {}", e.what());
  } catch (...) {
    co_return NewError("message handler failed");
  }
}

asio::awaitable<void> RedisSubscriber::ackMessage(const Run& run, const std::string& topic,
                                                  const std::string& id) {
  // Detached from the run's cancellation: a message handled just as Unsubscribe is called can
  // still be acknowledged, within 5 s, instead of being delivered again.
  auto acked = co_await bus_->client()->XAck(run.ctx.WithoutCancel().WithTimeout(kAckTimeout),
                                             topic, groupID_, {id});
  // The entry then stays pending and may reach a handler a second time, so handlers must tolerate
  // repeats.
  if (!acked) {
    logger_.Error("Error acknowledging message",
                  {lg::Err(acked.error()), lg::String("topic", topic), lg::String("message_id", id),
                   lg::String("group_id", groupID_), lg::String("consumer_id", run.consumerID)});
  }
}

}  // namespace quorvex::common::messaging
