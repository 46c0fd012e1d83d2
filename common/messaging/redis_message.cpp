/*
 * Runs the message bus on a Redis client: makes publishers and subscribers, prepares streams and
 * consumer groups, and replaces the client when it stops answering. `NewMessageBus` validates the
 * settings, connects through `NewRedisMessageBus`, which also spawns the health loop, and pings
 * once more for the caller. `mu_` guards `client_` and `closed_`; methods copy the client pointer
 * under the lock and await only after releasing it. `Close` sets the flag, cancels the signal the
 * loop sleeps on and closes the client.
 */
#include "common/messaging/redis_message.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "common/messaging/errors.hpp"
#include "common/messaging/redis_publisher.hpp"
#include "common/messaging/redis_subscriber.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/utils/backoff.hpp"

namespace quorvex::common::messaging {

namespace asio = boost::asio;
namespace lg = logger;

namespace {

// Replies are told apart by their wording, so the fragments passed in must match the server's
// error text exactly.
bool Contains(const common::Error& err, std::string_view text) {
  return err.Message().find(text) != std::string::npos;
}

// A PING bounded by the dial timeout (left to the client's own limits when none is set).
Context DialDeadline(const RedisConfig& config) {
  if (config.DialTimeout.count() <= 0) return Context::Background();
  return Context::Background().WithTimeout(config.DialTimeout);
}

// The wait before a reconnection: the base interval doubled per earlier failed attempt, capped.
Nanos ReconnectDelay(const BusOptions& options, int failedAttempts) {
  return ExponentialBackoff(options.ReconnectInterval, 2, failedAttempts,
                            options.MaxReconnectInterval);
}

}  // namespace

common::Error Validate(const RedisConfig& config) {
  // Sentinel addresses can stand in for `Address`; a sentinel section with an empty list does not
  // count.
  const bool sentinels = config.Sentinel && !config.Sentinel->Addresses.empty();
  if (config.Address.empty() && !sentinels) {
    return NewError("at least one Redis address must be provided");
  }
  if (config.DialTimeout.count() <= 0) return NewError("redis dial timeout must be positive");
  if (config.ReadTimeout.count() <= 0) return NewError("redis read timeout must be positive");
  if (config.WriteTimeout.count() <= 0) return NewError("redis write timeout must be positive");
  return {};
}

RedisMessage::RedisMessage(std::shared_ptr<redis::Client> client, RedisConfig config,
                           logger::Logger logger, BusOptions options)
    : client_(std::move(client)),
      config_(std::move(config)),
      logger_(std::move(logger)),
      options_(std::move(options)) {
  // The health loop sleeps on `closeSignal_`, and `fireClose_` cancels it, which cuts the sleep
  // short.
  std::tie(closeSignal_, fireClose_) = Context::Background().WithCancel();
}

RedisMessage::~RedisMessage() {
  // Covers an owner that never called `Close`; after an earlier call this returns at once.
  Close();
}

std::shared_ptr<Publisher> RedisMessage::Publisher(const std::string& topic) {
  // `shared_from_this` requires that a shared pointer already owns the bus, as it does for one
  // made by `NewRedisMessageBus`.
  return std::make_shared<RedisPublisher>(topic, shared_from_this(), config_, logger_);
}

std::shared_ptr<Subscriber> RedisMessage::Subscriber(const std::vector<std::string>& topics,
                                                     const std::string& groupID) {
  return std::make_shared<RedisSubscriber>(topics, groupID, shared_from_this(), config_, logger_);
}

Result<std::shared_ptr<redis::Client>> RedisMessage::openClient() const {
  // Flag and pointer are read under one lock, so the client returned belongs to a bus that was
  // open at that moment.
  std::shared_lock lock(mu_);
  if (closed_) return ErrMessageBusClosed;
  return client_;
}

// Unlike `openClient`, this hands out the client even after `Close`. The copy keeps the object
// alive when `reconnect` swaps in another, but the old client is closed then, so fetch it afresh
// for each operation.
std::shared_ptr<redis::Client> RedisMessage::client() const {
  std::shared_lock lock(mu_);
  return client_;
}

asio::awaitable<common::Error> RedisMessage::Health(const Context& ctx) {
  auto client = openClient();
  if (!client) co_return client.error();
  if (auto err = co_await (*client)->Ping(ctx)) {
    co_return NewConnectionError(err, std::chrono::seconds(1));
  }
  co_return common::Error();
}

common::Error RedisMessage::Close() {
  std::shared_ptr<redis::Client> client;
  {
    // The flag is set before the client is closed, and the client is closed outside the lock. A
    // `reconnect` still under way then finds `closed_` set and discards its new client.
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    client = client_;
  }
  fireClose_();
  if (auto err = client->Close()) return NewConnectionError(err, Nanos{0});
  return {};
}

asio::awaitable<common::Error> RedisMessage::ensureStreamExists(const Context& ctx,
                                                                const std::string& topic) {
  auto redis = client();
  auto info = co_await redis->XInfoStream(ctx, topic);
  if (info) co_return common::Error();
  // Only a missing key leads to creation. Any other failure is returned as temporary, so that it
  // can be tried again.
  if (!Contains(info.error(), "ERR no such key")) {
    co_return NewStreamError(info.error(), topic, true);
  }
  // `XADD` creates a missing stream but needs an entry to add, hence the placeholder. It stays in
  // the stream, so a group that starts at ID 0 has it among its entries.
  auto id =
      co_await redis->XAdd(ctx, redis::XAddArgs{.Stream = topic, .Values = {{"_init", "stream"}}});
  if (!id) co_return NewStreamError(id.error(), topic, true);
  co_return common::Error();
}

asio::awaitable<common::Error> RedisMessage::ensureConsumerGroup(const Context& ctx,
                                                                 const std::string& topic,
                                                                 const std::string& groupID) {
  auto redis = client();
  auto groups = co_await redis->XInfoGroups(ctx, topic);
  if (!groups) {
    if (!Contains(groups.error(), "ERR no such key")) {
      logger_.Error("Failed to get group info", {lg::Err(groups.error())});
      co_return NewConsumerGroupError(groups.error(), topic, true);
    }
    // Creating a group needs an existing stream, so the missing one is made first and control then
    // falls through to `XGroupCreate`.
    if (auto err = co_await ensureStreamExists(ctx, topic)) co_return err;
  } else {
    for (const auto& g : *groups) {
      // An existing group is left alone and keeps its position in the stream.
      if (g.Name == groupID) co_return common::Error();
    }
  }
  // Starting at "0" gives a new group the entries already in the stream, not just those added from
  // now on.
  auto err = co_await redis->XGroupCreate(ctx, topic, groupID, "0");
  // BUSYGROUP means that the group was created between the look-up and this call, for instance by
  // another member starting up, so it counts as success.
  if (err && !Contains(err, "BUSYGROUP")) {
    logger_.Error("Failed to create consumer group",
                  {lg::String("topic", topic), lg::String("group_id", groupID), lg::Err(err)});
    co_return NewConsumerGroupError(err, topic, true);
  }
  co_return common::Error();
}

Result<std::shared_ptr<redis::Client>> RedisMessage::createClient() const {
  // The same settings as at construction, TLS files read afresh (a renewed certificate is
  // picked up).
  return redis::Client::New(config_);
}

asio::awaitable<bool> RedisMessage::reconnect() {
  auto fresh = createClient();
  if (!fresh) {
    logger_.Error("Failed to reconnect to Redis.", {lg::Err(fresh.error())});
    co_return false;
  }
  // The new client must answer before it is swapped in; until then `client_` keeps the old one.
  if (auto err = co_await (*fresh)->Ping(DialDeadline(config_))) {
    logger_.Error("Failed to reconnect to Redis.", {lg::Err(err)});
    (*fresh)->Close();
    co_return false;
  }
  std::shared_ptr<redis::Client> old;
  {
    std::unique_lock lock(mu_);
    // Closed meanwhile: the fresh client must not outlive the bus's `Close`.
    if (closed_) {
      lock.unlock();
      (*fresh)->Close();
      co_return false;
    }
    old = std::exchange(client_, std::move(*fresh));
  }
  // The new client is already in use here, so a failure to close the old one is logged and the
  // reconnection still succeeds.
  if (auto err = old->Close()) {
    logger_.Error("Failed to close redis connection", {lg::Err(err)});
  }
  logger_.Info("Successfully reconnected to Redis");
  co_return true;
}

// Takes a weak pointer and its own copy of the signal, so a sleeping loop does not keep the bus
// alive. It locks the pointer for each stretch of work and lets go before it sleeps; holding it
// throughout would keep the destructor from running while the loop lives.
asio::awaitable<void> RedisMessage::healthCheckLoop(std::weak_ptr<RedisMessage> weak,
                                                    Context closeSignal) {
  int failedAttempts = 0;
  for (;;) {
    Nanos interval;
    {
      auto self = weak.lock();
      if (!self) co_return;
      interval = self->options_.HealthCheckInterval;
    }
    if (co_await runtime::SleepFor(closeSignal, interval)) co_return;

    Nanos delay;
    {
      auto self = weak.lock();
      if (!self) co_return;
      auto err = co_await self->client()->Ping(DialDeadline(self->config_));
      {
        std::shared_lock lock(self->mu_);
        // The bus may have been closed during the ping, and the failure that follows from this
        // must not raise an alert or start a reconnection.
        if (self->closed_) co_return;
      }
      if (!err) {
        failedAttempts = 0;
        continue;
      }
      self->logger_.Error("Redis health check failed.",
                          {lg::Err(err), lg::String("level", "alert")});
      // The count does not yet include the current round, so the first failure waits for the base
      // interval.
      delay = ReconnectDelay(self->options_, failedAttempts);
    }
    if (co_await runtime::SleepFor(closeSignal, delay)) co_return;

    auto self = weak.lock();
    if (!self) co_return;
    if (co_await self->reconnect()) {
      failedAttempts = 0;
    } else {
      // The loop then starts over: the next attempt comes after a full health interval, another
      // failed ping and a longer delay. A ping that succeeds in between resets the count.
      ++failedAttempts;
    }
  }
}

asio::awaitable<Result<std::shared_ptr<RedisMessage>>> NewRedisMessageBus(RedisConfig config,
                                                                          logger::Logger logger,
                                                                          BusOptions options) {
  auto client = redis::Client::New(config);
  if (!client) co_return client.error();
  if (auto err = co_await (*client)->Ping(DialDeadline(config))) {
    (*client)->Close();
    co_return NewConnectionError(err, std::chrono::seconds(1));
  }
  std::shared_ptr<RedisMessage> bus(new RedisMessage(std::move(*client), std::move(config),
                                                     std::move(logger), std::move(options)));
  auto ex = co_await asio::this_coro::executor;
  // The loop runs on the caller's executor. The shared pointer becomes a weak one in the call, so
  // the task does not own the bus.
  runtime::Spawn(ex, RedisMessage::healthCheckLoop(bus, bus->closeSignal_));
  co_return bus;
}

asio::awaitable<Result<std::shared_ptr<MessageBus>>> NewMessageBus(const Context& ctx,
                                                                   RedisConfig config,
                                                                   const logger::Logger* logger,
                                                                   BusOptions options) {
  if (!logger) co_return NewError("logger cannot be nil");
  if (auto err = Validate(config)) {
    co_return Errorf("invalid message bus configuration: {}", err);
  }
  // Put together before `config` is moved into the call below.
  std::string details =
      "addresses=" + (config.Sentinel
                          ? fmt::format("{}", fmt::join(config.Sentinel->Addresses, ","))
                          : config.Address);
  auto bus = co_await NewRedisMessageBus(std::move(config), *logger, std::move(options));
  if (!bus) co_return NewMessageBusConnectionError(bus.error(), std::move(details));
  // The first ping was bounded by the dial timeout alone; this one also obeys the caller's
  // context. On failure the explicit `Close` stops the health loop that is already running.
  if (auto err = co_await (*bus)->Health(ctx)) {
    if (auto closeErr = (*bus)->Close()) {
      logger->Error("Failed to close message bus after health check failure", {lg::Err(closeErr)});
    }
    co_return NewMessageBusConnectionError(err, "health check failed");
  }
  co_return std::shared_ptr<MessageBus>(std::move(*bus));
}

}  // namespace quorvex::common::messaging
