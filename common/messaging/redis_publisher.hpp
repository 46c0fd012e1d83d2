// Appends envelopes to one topic's stream: each message is one entry whose single field "data"
// holds the envelope's JSON text, the stream capped at `MaxStreamLength` entries (exact
// trimming; no cap when it is zero).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/logger/logger.hpp"
#include "common/messaging/bus.hpp"
#include "common/messaging/redis_message.hpp"

namespace quorvex::common::messaging {

class RedisPublisher final : public Publisher, public std::enable_shared_from_this<RedisPublisher> {
 public:
  RedisPublisher(std::string topic, std::shared_ptr<RedisMessage> bus, RedisConfig config,
                 logger::Logger logger);

  // `ErrPublishFailed` once closed; `ErrMessageBusClosed` (not retried) once the bus is closed;
  // otherwise temporary failures are retried by the bus's retry policy.
  boost::asio::awaitable<common::Error> Publish(const Context& ctx, Message& message) override;
  // The task runs on the calling coroutine's executor; the result carries the message as it
  // was published.
  boost::asio::awaitable<std::shared_ptr<PublishResultQueue>> PublishAsync(
      const Context& ctx, Message message) override;
  // Sets every message's `Topic` and, on success, its entry ID.
  boost::asio::awaitable<common::Error> PublishBatch(const Context& ctx,
                                                     std::vector<Message>& messages) override;
  std::string Topic() const override { return topic_; }
  // Publishes already under way finish; later ones fail.
  common::Error Close() override;

 private:
  redis::XAddArgs entry(const std::string& data) const;

  const std::string topic_;
  std::shared_ptr<RedisMessage> bus_;
  const RedisConfig config_;
  // An atomic flag rather than a lock: a lock may not be held across the publish's suspensions.
  std::atomic<bool> closed_{false};
  logger::Logger logger_;
};

}  // namespace quorvex::common::messaging
