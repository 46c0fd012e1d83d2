// The error model of the message bus.
//
// Failures of bus operations are `Error` nodes: the operation that failed, the topic, a type that
// tells the retry routine whether trying again can help, and the cause. The fixed values below
// are compared by identity (`common::Is`), which sees through every wrap, so a caller can test
// for `ErrMessageBusClosed` however the error reached it.
//
// Inside this namespace `Error` is the bus's typed node; the shared error handle is always
// written `common::Error`.
#pragma once

#include <string>
#include <vector>

#include "common/errors/error.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::messaging {

enum ErrorType : int {
  ErrorTypeTemporary = 0,
  ErrorTypePermanent = 1,
  ErrorTypeConnection = 2,
};

// "message bus is closed"
extern const common::Error ErrMessageBusClosed;
// "connection to messaging platform failed"
extern const common::Error ErrConnectionFailed;
// "failed to publish message"
extern const common::Error ErrPublishFailed;
// "failed to subscribe to topic"
extern const common::Error ErrSubscribeFailed;
// "subscriber is not subscribed"
extern const common::Error ErrNotSubscribed;
// "subscriber is already subscribed"
extern const common::Error ErrAlreadySubscribed;
// "failed to acknowledge message"
extern const common::Error ErrAcknowledgeFailed;
// "operation timed out"
extern const common::Error ErrTimeout;
// "retry attempts exhausted"
extern const common::Error ErrRetryExhausted;
// "consumer group operation failed"
extern const common::Error ErrConsumerGroupFailed;

// A failed bus operation. Text: "<operation>: <cause>", followed by " (topic: <topic>)" when the
// topic is known. Unwraps to `Err`.
class Error : public ErrorNode {
 public:
  Error(common::Error err, ErrorType type, std::string operation, std::string topic,
        Nanos retryAfter = Nanos{0})
      : Err(std::move(err)),
        Type(type),
        Operation(std::move(operation)),
        Topic(std::move(topic)),
        RetryAfter(retryAfter) {}

  std::string Text() const override;
  std::vector<common::Error> Causes() const override { return {Err}; }

  bool IsTemporary() const { return Type == ErrorTypeTemporary; }
  bool IsPermanent() const { return Type == ErrorTypePermanent; }
  bool IsConnection() const { return Type == ErrorTypeConnection; }

  common::Error Err;
  ErrorType Type;
  std::string Operation;
  std::string Topic;
  Nanos RetryAfter;
};

// Each wraps the fixed value of its operation together with the cause ("<fixed>: <cause>"), so
// that both are found by `common::Is`. The type is temporary when `temporary`, else permanent.
common::Error NewPublishError(common::Error cause, std::string topic, bool temporary);
// The topic shown is the first one, with " (+N more)" when there are several.
common::Error NewSubscribeError(common::Error cause, const std::vector<std::string>& topics,
                                bool temporary);
common::Error NewAcknowledgeError(common::Error cause, std::string topic, bool temporary);
common::Error NewConsumerGroupError(common::Error cause, std::string topic, bool temporary);
// "stream operation failed: <cause>".
common::Error NewStreamError(common::Error cause, std::string topic, bool temporary);
// Always of the connection type; wraps `ErrConnectionFailed` and the cause.
common::Error NewConnectionError(common::Error cause, Nanos retryAfter);

// The failure of the bus constructor: "failed to connect to message bus: <cause> (<details>)",
// or without the parenthesis when there are no details. Unwraps to `Err`.
class MessageBusConnectionError : public ErrorNode {
 public:
  MessageBusConnectionError(common::Error err, std::string details)
      : Err(std::move(err)), Details(std::move(details)) {}

  std::string Text() const override;
  std::vector<common::Error> Causes() const override { return {Err}; }

  common::Error Err;
  std::string Details;
};

common::Error NewMessageBusConnectionError(common::Error err, std::string details);

}  // namespace quorvex::common::messaging
