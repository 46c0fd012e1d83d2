/*
 * Builds the typed errors of the bus and renders their text. Most factories join a fixed value and
 * the caller's cause with `Errorf`, then `Make` puts the joined error into a node with its type,
 * operation name and topic. The connection error of the bus constructor is a separate node that
 * takes its cause as given.
 */
#include "common/messaging/errors.hpp"

namespace quorvex::common::messaging {

const common::Error ErrMessageBusClosed = NewError("message bus is closed");
const common::Error ErrConnectionFailed = NewError("connection to messaging platform failed");
const common::Error ErrPublishFailed = NewError("failed to publish message");
const common::Error ErrSubscribeFailed = NewError("failed to subscribe to topic");
const common::Error ErrNotSubscribed = NewError("subscriber is not subscribed");
const common::Error ErrAlreadySubscribed = NewError("subscriber is already subscribed");
const common::Error ErrAcknowledgeFailed = NewError("failed to acknowledge message");
const common::Error ErrTimeout = NewError("operation timed out");
const common::Error ErrRetryExhausted = NewError("retry attempts exhausted");
const common::Error ErrConsumerGroupFailed = NewError("consumer group operation failed");

namespace {

// `Error` without a qualifier is the bus's own node here. It is built const behind a shared
// pointer, so its fields stay fixed once the error has been handed out.
common::Error Make(common::Error cause, ErrorType type, std::string operation, std::string topic,
                   Nanos retryAfter = Nanos{0}) {
  return common::Error(std::make_shared<const Error>(std::move(cause), type, std::move(operation),
                                                     std::move(topic), retryAfter));
}

ErrorType TypeOf(bool temporary) {
  return temporary ? ErrorTypeTemporary : ErrorTypePermanent;
}

}  // namespace

std::string Error::Text() const {
  // `Err` already holds the fixed text, so a publish to "orders" with the cause "timeout" reads
  // "publish: failed to publish message: timeout (topic: orders)".
  std::string text = fmt::format("{}: {}", Operation, Err);
  if (Topic.empty()) return text;
  return fmt::format("{} (topic: {})", text, Topic);
}

common::Error NewPublishError(common::Error cause, std::string topic, bool temporary) {
  return Make(Errorf("{}: {}", ErrPublishFailed, cause), TypeOf(temporary), "publish",
              std::move(topic));
}

common::Error NewSubscribeError(common::Error cause, const std::vector<std::string>& topics,
                                bool temporary) {
  // Stays empty for an empty list, and `Text` then leaves the topic part out. Topics a, b and c
  // give "a (+2 more)".
  std::string topic;
  if (!topics.empty()) {
    topic = topics.front();
    if (topics.size() > 1) topic += fmt::format(" (+{} more)", topics.size() - 1);
  }
  return Make(Errorf("{}: {}", ErrSubscribeFailed, cause), TypeOf(temporary), "subscribe",
              std::move(topic));
}

common::Error NewAcknowledgeError(common::Error cause, std::string topic, bool temporary) {
  return Make(Errorf("{}: {}", ErrAcknowledgeFailed, cause), TypeOf(temporary), "acknowledge",
              std::move(topic));
}

common::Error NewConsumerGroupError(common::Error cause, std::string topic, bool temporary) {
  return Make(Errorf("{}: {}", ErrConsumerGroupFailed, cause), TypeOf(temporary), "consumer_group",
              std::move(topic));
}

common::Error NewStreamError(common::Error cause, std::string topic, bool temporary) {
  // No fixed value is wrapped here, so `common::Is` can match only the cause and what it wraps.
  return Make(Errorf("stream operation failed: {}", cause), TypeOf(temporary), "stream",
              std::move(topic));
}

common::Error NewConnectionError(common::Error cause, Nanos retryAfter) {
  // The one factory that sets a retry delay; nodes from the others carry zero. The empty topic
  // keeps the text to operation and cause.
  return Make(Errorf("{}: {}", ErrConnectionFailed, cause), ErrorTypeConnection, "connect", "",
              retryAfter);
}

std::string MessageBusConnectionError::Text() const {
  if (Details.empty()) return fmt::format("failed to connect to message bus: {}", Err);
  return fmt::format("failed to connect to message bus: {} ({})", Err, Details);
}

// This node has no type or retry delay of its own. A caller that needs them must look for a bus
// `Error` among the causes.
common::Error NewMessageBusConnectionError(common::Error err, std::string details) {
  return common::Error(
      std::make_shared<const MessageBusConnectionError>(std::move(err), std::move(details)));
}

}  // namespace quorvex::common::messaging
