// Reads one or more topic streams as a member of a Redis consumer group.
//
// A subscription runs two tasks on the executor of the coroutine that called `Subscribe`:
//  - the reading task: XREADGROUP of new entries (10 at a time, blocking up to 1 s), each
//    handed to the handler in order;
//  - the pending task: every 10 s, the group's pending entries (10 per topic, of any consumer)
//    that have been idle longer than `ClaimMinIdleTime` are claimed with XCLAIM and handed over
//    again. This is how an entry whose handler failed, or whose consumer died, is retried.
// An entry is acknowledged when its handler succeeds, and also when it is the stream's "_init"
// marker, has no "data" field, or holds an envelope that cannot be decoded (such an entry can
// never succeed, so it is logged and dropped rather than retried for ever).
//
// Both tasks never stop on errors: they log, wait and go on; a lost consumer group is created
// again. Closing the bus does not stop them (reads then fail, logged once a second) — unsubscribe
// first.
//
// Choices made here:
//  - the blocking read's request deadline is the block time plus the read timeout. A deadline
//    equal to the block time races the server's own answer: losing that race closes the read's
//    connection and can leave a just-delivered entry waiting for the pending task;
//  - an acknowledgement after a successful handler is sent even when the subscription is being
//    stopped (bounded by 5 s), so a handled entry is not handed over a second time;
//  - a handler that throws counts as a failed handler;
//  - a new subscription starts unpaused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/logger/logger.hpp"
#include "common/messaging/bus.hpp"
#include "common/messaging/redis_message.hpp"
#include "common/redis/stream_types.hpp"

namespace quorvex::common::messaging {

class RedisSubscriber final : public Subscriber,
                              public std::enable_shared_from_this<RedisSubscriber> {
 public:
  RedisSubscriber(std::vector<std::string> topics, std::string groupID,
                  std::shared_ptr<RedisMessage> bus, RedisConfig config, logger::Logger logger);

  // Errors: `ErrAlreadySubscribed`; a permanent subscribe error "handler cannot be nil"; a
  // temporary subscribe error when a group could not be ensured (after the bus's retries).
  boost::asio::awaitable<common::Error> Subscribe(MessageHandler handler) override;
  boost::asio::awaitable<common::Error> Unsubscribe() override;
  boost::asio::awaitable<common::Error> Acknowledge(const Context& ctx,
                                                    const Message& message) override;
  // Reading stops within 100 ms (a read already waiting on the server still hands over what it
  // gets) and the pending task skips its passes, until `Resume`.
  common::Error Pause() override;
  common::Error Resume() override;
  bool IsSubscribed() const override;
  std::vector<std::string> Topics() const override { return topics_; }
  std::string GroupID() const override { return groupID_; }
  // "<group>-<host>-<pid>-<nanoseconds>", made afresh by every `Subscribe`; empty before.
  std::string ConsumerID() const;

 private:
  struct Run;

  static boost::asio::awaitable<void> consumeMessages(std::shared_ptr<RedisSubscriber> self,
                                                      std::shared_ptr<Run> run);
  static boost::asio::awaitable<void> processPendingMessages(std::shared_ptr<RedisSubscriber> self,
                                                             std::shared_ptr<Run> run);
  boost::asio::awaitable<void> processStreamMessages(const Run& run,
                                                     const std::vector<redis::XMessage>& entries,
                                                     const std::string& stream);
  boost::asio::awaitable<common::Error> processMessage(const Run& run, const Message& message);
  boost::asio::awaitable<void> ackMessage(const Run& run, const std::string& topic,
                                          const std::string& id);
  bool paused() const;

  const std::vector<std::string> topics_;
  const std::string groupID_;
  std::string consumerID_;
  std::shared_ptr<RedisMessage> bus_;
  const RedisConfig config_;
  // The running subscription: its context and cancel function, handler and consumer ID (fixed
  // for its life, so the tasks read them without the lock) and the count of its tasks.
  std::shared_ptr<Run> run_;
  bool isSubscribed_ = false;
  bool isPaused_ = false;
  mutable std::shared_mutex mu_;
  logger::Logger logger_;
};

}  // namespace quorvex::common::messaging
