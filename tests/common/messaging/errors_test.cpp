/*
 * Checks how the bus errors are built and found again: each constructor wraps a cause, most of
 * them together with a fixed value, so that Is finds both and As<Error> yields the typed node with
 * its operation, type and topic. The texts are compared whole, so a change of wording, order or
 * punctuation in a constructor shows up here. The cases sit in tables that one loop walks through,
 * and the tests neither share state nor need a server.
 */
#include "common/messaging/errors.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvex::common::messaging {
namespace {

using namespace std::chrono_literals;

// The rows share one cause, so they differ only in the constructor and its arguments. The boolean
// picks the type: the two publish rows have the same text, but true gives ErrorTypeTemporary and
// false ErrorTypePermanent. NewConnectionError takes a delay instead of a topic and a flag, so its
// text ends without a topic and its type is ErrorTypeConnection.
TEST(BusErrorsTest, ConstructorsWrapTheFixedValueAndTheCause) {
  const common::Error cause = NewError("redis: connection refused");
  struct Case {
    common::Error err;
    common::Error fixed;  // empty: no fixed value is wrapped
    std::string text;
    ErrorType type;
    std::string operation;
  };
  const Case cases[] = {
      {NewPublishError(cause, "orders", true), ErrPublishFailed,
       "publish: failed to publish message: redis: connection refused (topic: orders)",
       ErrorTypeTemporary, "publish"},
      {NewPublishError(cause, "orders", false), ErrPublishFailed,
       "publish: failed to publish message: redis: connection refused (topic: orders)",
       ErrorTypePermanent, "publish"},
      {NewAcknowledgeError(cause, "orders", true), ErrAcknowledgeFailed,
       "acknowledge: failed to acknowledge message: redis: connection refused (topic: orders)",
       ErrorTypeTemporary, "acknowledge"},
      {NewConsumerGroupError(cause, "orders", true), ErrConsumerGroupFailed,
       "consumer_group: consumer group operation failed: redis: connection refused (topic: "
       "orders)",
       ErrorTypeTemporary, "consumer_group"},
      {NewStreamError(cause, "orders", false),
       {},
       "stream: stream operation failed: redis: connection refused (topic: orders)",
       ErrorTypePermanent,
       "stream"},
      {NewConnectionError(cause, 1s), ErrConnectionFailed,
       "connect: connection to messaging platform failed: redis: connection refused",
       ErrorTypeConnection, "connect"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    // Is goes by identity, so this holds only if the constructor kept the very error it was given
    // and not just its text.
    EXPECT_TRUE(Is(c.err, cause)) << c.text;
    // The stream row has an empty fixed value, which tests as false, so this check is skipped for
    // it.
    if (c.fixed) EXPECT_TRUE(Is(c.err, c.fixed)) << c.text;
    const auto* node = As<Error>(c.err);
    // Must be an ASSERT: the node is dereferenced right after, and a null pointer would crash the
    // whole test program.
    ASSERT_NE(node, nullptr) << c.text;
    EXPECT_EQ(node->Type, c.type) << c.text;
    EXPECT_EQ(node->Operation, c.operation);
    // Comparing each predicate with the type makes exactly one of them true per row; a temporary
    // error must also deny being permanent or a connection error.
    EXPECT_EQ(node->IsTemporary(), c.type == ErrorTypeTemporary);
    EXPECT_EQ(node->IsPermanent(), c.type == ErrorTypePermanent);
    EXPECT_EQ(node->IsConnection(), c.type == ErrorTypeConnection);
  }
  // The delay given to the constructor comes back unchanged as the hint for when to try again.
  EXPECT_EQ(As<Error>(NewConnectionError(cause, 1s))->RetryAfter, 1s);
  // A wrap around a bus error still finds it.
  auto wrapped = Errorf("failed to announce: {}", NewPublishError(cause, "orders", true));
  EXPECT_TRUE(Is(wrapped, ErrPublishFailed));
  ASSERT_NE(As<Error>(wrapped), nullptr);
  EXPECT_EQ(As<Error>(wrapped)->Topic, "orders");
}

// One topic is named and the others become a number: a, b and c give "a (+2 more)", a single topic
// stands alone, and an empty list drops the whole "(topic: ...)" suffix.
TEST(BusErrorsTest, SubscribeErrorNamesTheFirstTopicAndCountsTheOthers) {
  const common::Error cause = NewError("handler cannot be nil");
  struct Case {
    std::vector<std::string> topics;
    std::string text;
  };
  const Case cases[] = {
      {{}, "subscribe: failed to subscribe to topic: handler cannot be nil"},
      {{"a"}, "subscribe: failed to subscribe to topic: handler cannot be nil (topic: a)"},
      {{"a", "b", "c"},
       "subscribe: failed to subscribe to topic: handler cannot be nil (topic: a (+2 more))"},
  };
  for (const auto& c : cases) {
    auto err = NewSubscribeError(cause, c.topics, false);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_TRUE(Is(err, ErrSubscribeFailed));
    EXPECT_TRUE(As<Error>(err)->IsPermanent());
  }
}

// Two typed nodes sit in one chain here. The outer MessageBusConnectionError carries the details,
// which end the text in parentheses, and the inner Error still answers IsConnection through it.
TEST(BusErrorsTest, ConnectionErrorOfTheConstructor) {
  auto cause = NewConnectionError(NewError("dial tcp: refused"), 1s);
  auto err = NewMessageBusConnectionError(cause, "addresses=127.0.0.1:1");
  EXPECT_EQ(err.Message(),
            "failed to connect to message bus: connect: connection to messaging platform failed: "
            "dial tcp: refused (addresses=127.0.0.1:1)");
  EXPECT_TRUE(Is(err, ErrConnectionFailed));
  ASSERT_NE(As<MessageBusConnectionError>(err), nullptr);
  EXPECT_EQ(As<MessageBusConnectionError>(err)->Details, "addresses=127.0.0.1:1");
  EXPECT_TRUE(As<Error>(err)->IsConnection());
  EXPECT_EQ(NewMessageBusConnectionError(NewError("x"), "").Message(),
            "failed to connect to message bus: x");
}

// These texts are also the middle part of the wrapped messages: the one of ErrPublishFailed stands
// between "publish: " and the cause. Changing one changes the expected strings of the tests above.
TEST(BusErrorsTest, FixedValuesHaveTheirTexts) {
  EXPECT_EQ(ErrMessageBusClosed.Message(), "message bus is closed");
  EXPECT_EQ(ErrConnectionFailed.Message(), "connection to messaging platform failed");
  EXPECT_EQ(ErrPublishFailed.Message(), "failed to publish message");
  EXPECT_EQ(ErrSubscribeFailed.Message(), "failed to subscribe to topic");
  EXPECT_EQ(ErrNotSubscribed.Message(), "subscriber is not subscribed");
  EXPECT_EQ(ErrAlreadySubscribed.Message(), "subscriber is already subscribed");
  EXPECT_EQ(ErrAcknowledgeFailed.Message(), "failed to acknowledge message");
  EXPECT_EQ(ErrTimeout.Message(), "operation timed out");
  EXPECT_EQ(ErrRetryExhausted.Message(), "retry attempts exhausted");
  EXPECT_EQ(ErrConsumerGroupFailed.Message(), "consumer group operation failed");
  // Identity, not text: an equal text is another error.
  EXPECT_FALSE(Is(NewError("message bus is closed"), ErrMessageBusClosed));
}

}  // namespace
}  // namespace quorvex::common::messaging
