// The server lifecycle events of the execution service: a started server is added or updated and
// its items are listed; a stopped server is marked unavailable at once and, unless it comes back
// within the grace period, removed with its key, items (shared and per user) and template.
//
// Every change of the server list made here is an optimistic transaction of the cache
// (`CacheManager::UpdateServerList`), so concurrent events, grace tasks and other proxy processes
// sharing the Redis never lose each other's updates.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/bus.hpp"
#include "common/runtime/background_tasks.hpp"
#include "common/utils/duration.hpp"
#include "proxy/model/server.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/upstream/item_discovery.hpp"

namespace quorvex::proxy::service {

// The lifecycle topics and the consumer group that every proxy process shares, so that each
// event is handled by one of them.
inline constexpr std::string_view kServerStartedTopic = "execution.server.started";
inline constexpr std::string_view kServerStoppedTopic = "execution.server.stopped";
inline constexpr std::string_view kEventGroup = "proxy";

// Timings of the event handling and the cleanup loop. The defaults are the production values;
// tests shorten them.
struct EventOptions {
  // The pause between the two subscription attempts of a topic.
  common::Nanos RetryDelay = std::chrono::seconds(5);
  // How long a stopped server may take to come back before it is removed.
  common::Nanos GracePeriod = std::chrono::minutes(5);
  // The cleanup period used when `monitoring.cache_cleanup_interval` is not positive.
  common::Nanos DefaultCleanupInterval = std::chrono::minutes(5);
};

// "proxy service is stopping": a stop event handled while the service stops could not start its
// grace task; the event is left pending for another proxy process (or the next start).
extern const common::Error ErrServiceStopping;

class LifecycleHandler : public std::enable_shared_from_this<LifecycleHandler> {
 public:
  // The subscriptions' retries and the grace tasks run as tasks of `tasks`.
  LifecycleHandler(std::shared_ptr<CacheManager> cache, std::shared_ptr<ItemManager> itemManager,
                   common::logger::Logger logger,
                   std::shared_ptr<common::runtime::BackgroundTasks> tasks, EventOptions options);

  // Subscribes the start handler to "execution.server.started" and then the stop handler to
  // "execution.server.stopped", each in group "proxy", each with two attempts `RetryDelay`
  // apart. A topic whose attempts all fail is given up: its events wait in the
  // stream until a process subscribes again. Returns when both topics have been tried. The
  // subscriptions and the grace tasks run on the executor of the calling coroutine.
  asio::awaitable<void> StartEventHandling(std::shared_ptr<common::messaging::MessageBus> bus);
  // Unsubscribes the handlers subscribed so far and returns when they have ended.
  asio::awaitable<void> Unsubscribe();

  // The message handlers (success acknowledges the stream entry, an error leaves it pending).
  //
  // A start event adds the server, or replaces the entry of that name with the event's record
  // (endpoint URLs merged), caches its secret template and merges its items into the shared
  // lists. An undecodable payload, a list that cannot be stored, or a `ctx` cancelled before the
  // item refreshes were done (the subscription stopping) is an error.
  asio::awaitable<common::Error> handleMcpServerStarted(const common::Context& ctx,
                                                        const common::messaging::Message& message);
  // A stop event marks the entry with the event's name and ID unavailable and starts its grace
  // task. An undecodable payload is handled as an empty record (which matches no real server).
  asio::awaitable<common::Error> handleMCPServerStopped(const common::messaging::Message& message);

 private:
  // Waits the grace period, then removes the stopped server unless it came back.
  asio::awaitable<void> graceTask(std::shared_ptr<LifecycleHandler> self,
                                  model::ServerStopEvent stop);
  asio::awaitable<void> subscribe(common::messaging::MessageBus& bus, std::string_view topic,
                                  common::messaging::MessageHandler handler);
  // The subscriptions' handlers, which do not keep the handler alive: its owner unsubscribes them
  // before it goes, and an event that still comes then is refused.
  static asio::awaitable<common::Error> onStarted(std::weak_ptr<LifecycleHandler> weak,
                                                  const common::Context& ctx,
                                                  const common::messaging::Message& m);
  static asio::awaitable<common::Error> onStopped(std::weak_ptr<LifecycleHandler> weak,
                                                  const common::messaging::Message& m);

  std::shared_ptr<CacheManager> cache_;
  std::shared_ptr<ItemManager> itemManager_;
  common::logger::Logger logger_;
  std::shared_ptr<common::runtime::BackgroundTasks> tasks_;
  const EventOptions options_;

  std::mutex mu_;
  std::vector<std::shared_ptr<common::messaging::Subscriber>> subscribers_;
};

}  // namespace quorvex::proxy::service
