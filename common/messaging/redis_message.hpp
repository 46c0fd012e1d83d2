// The message bus over Redis Streams.
//
// `RedisMessage` owns a Redis client of its own (not the process's shared one), built from every
// setting of `RedisConfig`: address, password, database, pool size, the dial, read and write
// timeouts, the idle time and TLS. A health watch PINGs it every 5 seconds; after a failed PING
// it waits (1 s, doubling per consecutive failed reconnection, at most 30 s), builds a fresh
// client and, once that answers, swaps it in and closes the old one. Nothing is reported to
// callers meanwhile: their commands fail with the client's errors until Redis is back.
//
// Locking: a reader-writer lock guards `closed` and the client reference. It is never held
// across a suspension: users take a copy of the current client reference under it and then
// talk to that client, so a swap is never seen half-done and a slow command never holds up
// `Close` or a swap. A command still running on the old client when it is swapped out or when
// the bus closes fails with the client's "redis: client is closed"; publishing retries it on the
// new client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/bus.hpp"
#include "common/messaging/retry.hpp"
#include "common/redis/client.hpp"
#include "common/redis/redis_config.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::messaging {

using redis::RedisConfig;
using redis::TLSConfig;

inline constexpr Nanos redisHealthCheckInterval = std::chrono::seconds(5);
inline constexpr Nanos redisReconnectInterval = std::chrono::seconds(1);
inline constexpr Nanos redisMaxReconnectInterval = std::chrono::seconds(30);
inline constexpr Nanos redisStreamBlockDuration = std::chrono::seconds(1);
inline constexpr Nanos redisPendingCheckInterval = std::chrono::seconds(10);

// The bus's timings and retry policy. The defaults are the production values; tests shorten
// them. Publishers and subscribers made by the bus take theirs from here.
struct BusOptions {
  Nanos HealthCheckInterval = redisHealthCheckInterval;
  Nanos ReconnectInterval = redisReconnectInterval;
  Nanos MaxReconnectInterval = redisMaxReconnectInterval;
  // Publishing and joining a consumer group.
  RetryPolicy Retry = DefaultRetryPolicy();
  // The subscriber's blocking read.
  Nanos StreamBlock = redisStreamBlockDuration;
  // The subscriber's pass over pending entries.
  Nanos PendingCheckInterval = redisPendingCheckInterval;
  // The subscriber's pause after a failed read.
  Nanos ReadErrorPause = std::chrono::seconds(1);
};

// The first failing check: an empty address, or a dial, read or write timeout that is not
// positive.
common::Error Validate(const RedisConfig& config);

class RedisMessage final : public MessageBus, public std::enable_shared_from_this<RedisMessage> {
 public:
  ~RedisMessage() override;
  RedisMessage(const RedisMessage&) = delete;
  RedisMessage& operator=(const RedisMessage&) = delete;

  std::shared_ptr<messaging::Publisher> Publisher(const std::string& topic) override;
  std::shared_ptr<messaging::Subscriber> Subscriber(const std::vector<std::string>& topics,
                                                    const std::string& groupID) override;
  boost::asio::awaitable<common::Error> Health(const Context& ctx) override;
  common::Error Close() override;

  // Used by the publisher and the subscriber.
  //
  // Creates a missing stream with one marker entry "_init" = "stream" (no length cap).
  boost::asio::awaitable<common::Error> ensureStreamExists(const Context& ctx,
                                                           const std::string& topic);
  // Creates the group at "0" (the whole stream) unless it exists; the stream too when missing.
  // A group made meanwhile by another member ("BUSYGROUP") counts as success.
  boost::asio::awaitable<common::Error> ensureConsumerGroup(const Context& ctx,
                                                            const std::string& topic,
                                                            const std::string& groupID);
  // The current client; `ErrMessageBusClosed` once the bus is closed.
  Result<std::shared_ptr<redis::Client>> openClient() const;
  // The current client, also after `Close` (its commands then fail with the client's error).
  std::shared_ptr<redis::Client> client() const;
  const BusOptions& options() const { return options_; }
  const logger::Logger& log() const { return logger_; }

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<RedisMessage>>> NewRedisMessageBus(
      RedisConfig config, logger::Logger logger, BusOptions options);

  RedisMessage(std::shared_ptr<redis::Client> client, RedisConfig config, logger::Logger logger,
               BusOptions options);

  // The health watch; holds the bus only while it works, so a bus dropped without `Close`
  // still closes.
  static boost::asio::awaitable<void> healthCheckLoop(std::weak_ptr<RedisMessage> weak,
                                                      Context closeSignal);
  // One reconnection attempt; true when a fresh client was swapped in.
  boost::asio::awaitable<bool> reconnect();
  Result<std::shared_ptr<redis::Client>> createClient() const;

  std::shared_ptr<redis::Client> client_;
  const RedisConfig config_;
  bool closed_ = false;
  // Cancelled once by `Close`: ends the health watch, also in the middle of a wait.
  Context closeSignal_;
  CancelFunc fireClose_;
  mutable std::shared_mutex mu_;
  logger::Logger logger_;
  const BusOptions options_;
};

// Builds the client (TLS when enabled), PINGs it within `DialTimeout` and starts the health
// watch on the calling coroutine's executor. A failed PING gives a connection `Error` (retry
// after 1 s); TLS files that cannot be used give their own error.
boost::asio::awaitable<Result<std::shared_ptr<RedisMessage>>> NewRedisMessageBus(
    RedisConfig config, logger::Logger logger, BusOptions options = {});

// The bus as the application opens it: validated, connected and healthy.
// Errors: "logger cannot be nil"; "invalid message bus configuration: <cause>";
// a `MessageBusConnectionError` with details "addresses=<address>" when the connection fails,
// or "health check failed" when the first health check (with `ctx`) fails.
boost::asio::awaitable<Result<std::shared_ptr<MessageBus>>> NewMessageBus(
    const Context& ctx, RedisConfig config, const logger::Logger* logger, BusOptions options = {});

}  // namespace quorvex::common::messaging
