// The message bus as its users see it: a topic is a stream, a subscriber group is a consumer
// group, and every message is one `Message` envelope.
//
// Delivery is at least once: an entry is acknowledged only after its handler succeeded, and an
// entry whose handler failed is handed over again later, to this or another member of the group.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/messaging/message.hpp"
#include "common/runtime/latch.hpp"
#include "common/utils/time.hpp"

namespace quorvex::common::messaging {

// Handles one message. Success acknowledges the entry; an error leaves it pending, to be handed
// over again. Runs on an I/O thread: it must not block.
using MessageHandler =
    std::function<boost::asio::awaitable<common::Error>(const Context&, const Message&)>;

struct PublishResult {
  messaging::Message Message;  // the envelope as published (with its entry ID on success)
  common::Error Error;         // empty on success
  SystemTime Timestamp;        // when the attempt finished
};

// Yields the one result of an asynchronous publish, then is closed.
class PublishResultQueue {
 public:
  // The result, once there is one; nullopt when it was already taken. One receiver at a time.
  boost::asio::awaitable<std::optional<PublishResult>> Receive();
  // Hands over the result and closes the queue (used by the publisher).
  void Put(PublishResult result);

 private:
  std::mutex mu_;
  std::optional<PublishResult> result_;
  runtime::Latch ready_;
};

class Publisher {
 public:
  virtual ~Publisher() = default;

  // Appends `message` to the topic's stream. Sets its `Topic` and, on success, its internal
  // entry ID. Temporary failures are retried.
  virtual boost::asio::awaitable<common::Error> Publish(const Context& ctx, Message& message) = 0;
  // Publishes on a task of its own; the queue yields the outcome. Returns at once.
  virtual boost::asio::awaitable<std::shared_ptr<PublishResultQueue>> PublishAsync(
      const Context& ctx, Message message) = 0;
  // Appends the messages, in order, in one round trip; a retry sends them all again.
  virtual boost::asio::awaitable<common::Error> PublishBatch(const Context& ctx,
                                                             std::vector<Message>& messages) = 0;
  virtual std::string Topic() const = 0;
  // Later publishes fail with `ErrPublishFailed`; the bus stays open.
  virtual common::Error Close() = 0;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // Joins the group on every topic (creating streams and group as needed) and starts handing
  // entries to `handler`. `ErrAlreadySubscribed` while a subscription runs.
  virtual boost::asio::awaitable<common::Error> Subscribe(MessageHandler handler) = 0;
  // Stops the subscription and waits until its tasks have ended. Must not be awaited from
  // inside the handler, which is one of those tasks.
  virtual boost::asio::awaitable<common::Error> Unsubscribe() = 0;
  // Acknowledges a handed-over message by its entry ID, for handlers that acknowledge
  // themselves.
  virtual boost::asio::awaitable<common::Error> Acknowledge(const Context& ctx,
                                                            const Message& message) = 0;
  virtual common::Error Pause() = 0;
  virtual common::Error Resume() = 0;
  virtual bool IsSubscribed() const = 0;
  virtual std::vector<std::string> Topics() const = 0;
  virtual std::string GroupID() const = 0;
};

class MessageBus {
 public:
  virtual ~MessageBus() = default;

  virtual std::shared_ptr<messaging::Publisher> Publisher(const std::string& topic) = 0;
  virtual std::shared_ptr<messaging::Subscriber> Subscriber(const std::vector<std::string>& topics,
                                                            const std::string& groupID) = 0;
  // PING; `ErrMessageBusClosed` after `Close`.
  virtual boost::asio::awaitable<common::Error> Health(const Context& ctx) = 0;
  // Idempotent. Publishers and subscribers made from the bus are not closed by it.
  virtual common::Error Close() = 0;
};

}  // namespace quorvex::common::messaging
