/*
 * Turns messages into stream entries and appends them to one topic's Redis stream, singly, in the
 * background or as a batch. Publish and PublishBatch follow the same path: refuse when closed,
 * then on each attempt take the bus's current client, make sure the stream exists, append, and
 * store the returned entry ID in the message. PublishAsync runs Publish in a spawned task and
 * hands the outcome over through a queue.
 */
#include "common/messaging/redis_publisher.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "common/messaging/errors.hpp"
#include "common/redis/pipeline.hpp"
#include "common/runtime/io_pool.hpp"

namespace quorvex::common::messaging {

namespace asio = boost::asio;

RedisPublisher::RedisPublisher(std::string topic, std::shared_ptr<RedisMessage> bus,
                               RedisConfig config, logger::Logger logger)
    : topic_(std::move(topic)),
      bus_(std::move(bus)),
      config_(std::move(config)),
      logger_(std::move(logger)) {}

// A negative MaxStreamLength is raised to 0 and so also means no cap: -1 gives 0, while 1000 stays
// 1000.
redis::XAddArgs RedisPublisher::entry(const std::string& data) const {
  return redis::XAddArgs{.Stream = topic_,
                         .MaxLen = std::max<std::int64_t>(config_.MaxStreamLength, 0),
                         .Approx = false,
                         .Values = {{"data", data}}};
}

asio::awaitable<common::Error> RedisPublisher::Publish(const Context& ctx, Message& message) {
  if (closed_) co_return ErrPublishFailed;
  message.Topic = topic_;
  // The envelope always serialises (the JSON writer cannot fail on it), so there is no
  // permanent, unretried failure at this step.
  const auto args = entry(message.Marshal());
  co_return co_await RunWithRetry(
      ctx,
      [&](const Context& attempt) -> asio::awaitable<common::Error> {
        auto client = bus_->openClient();
        // Returned unwrapped so that the retry loop stops here; the true passed to NewPublishError
        // below marks the other failures as temporary.
        if (!client) co_return client.error();
        if (auto err = co_await bus_->ensureStreamExists(attempt, topic_)) {
          co_return NewPublishError(err, topic_, true);
        }
        // The text was serialised once, before the loop, so a retry appends the same bytes. If an
        // append took effect but its reply was lost, the retry adds a second entry.
        auto id = co_await (*client)->XAdd(attempt, args);
        if (!id) co_return NewPublishError(id.error(), topic_, true);
        message.SetInternal(std::string(kRedisMessageIDKey), *id);
        co_return common::Error();
      },
      bus_->options().Retry);
}

asio::awaitable<std::shared_ptr<PublishResultQueue>> RedisPublisher::PublishAsync(
    const Context& ctx, Message message) {
  auto queue = std::make_shared<PublishResultQueue>();
  // The lambda captures nothing and takes its state as parameters, which live in the coroutine's
  // frame; captures would die with the lambda object when PublishAsync returns, while the task may
  // still be running.
  auto task = [](std::shared_ptr<RedisPublisher> self, Context ctx, Message message,
                 std::shared_ptr<PublishResultQueue> queue) -> asio::awaitable<void> {
    auto err = co_await self->Publish(ctx, message);
    queue->Put(PublishResult{std::move(message), err, std::chrono::system_clock::now()});
  };
  runtime::Spawn(co_await asio::this_coro::executor,
                 task(shared_from_this(), ctx, std::move(message), queue));
  co_return queue;
}

asio::awaitable<common::Error> RedisPublisher::PublishBatch(const Context& ctx,
                                                            std::vector<Message>& messages) {
  if (closed_) co_return ErrPublishFailed;
  if (messages.empty()) co_return common::Error();
  co_return co_await RunWithRetry(
      ctx,
      [&](const Context& attempt) -> asio::awaitable<common::Error> {
        auto client = bus_->openClient();
        if (!client) co_return client.error();
        if (auto err = co_await bus_->ensureStreamExists(attempt, topic_)) {
          co_return NewPublishError(err, topic_, true);
        }
        // Built anew for each attempt: a retry sends the full batch again, and its IDs replace
        // those set by an earlier attempt.
        redis::Pipeline pipe;
        for (auto& m : messages) {
          m.Topic = topic_;
          pipe.XAdd(entry(m.Marshal()));
        }
        if (auto err = co_await (*client)->Exec(attempt, pipe)) {
          co_return NewPublishError(err, topic_, true);
        }
        for (std::size_t i = 0; i < messages.size(); ++i) {
          auto id = pipe.Str(i);
          if (!id) co_return NewPublishError(id.error(), topic_, true);
          messages[i].SetInternal(std::string(kRedisMessageIDKey), *id);
        }
        co_return common::Error();
      },
      bus_->options().Retry);
}

common::Error RedisPublisher::Close() {
  closed_ = true;
  return {};
}

}  // namespace quorvex::common::messaging
