#include "proxy/service/lifecycle/lifecycle_handler.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "common/json/decode.hpp"
#include "common/runtime/io_pool.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;
using common::Error;
using common::messaging::Message;
using model::ServerStartedEvent;

const Error ErrServiceStopping = common::NewError("proxy service is stopping");

namespace {

constexpr int kSubscribeAttempts = 2;

// The cached URLs followed by the event's, each exact text once, empty ones left out.
std::vector<std::string> MergeURLs(const std::vector<std::string>& cached,
                                   const std::vector<std::string>& incoming) {
  std::vector<std::string> merged;
  for (const auto* urls : {&cached, &incoming}) {
    for (const auto& url : *urls) {
      if (url.empty() || std::find(merged.begin(), merged.end(), url) != merged.end()) continue;
      merged.push_back(url);
    }
  }
  return merged;
}

// "stopped_at" as the stop record carries it; the zero time when it is absent.
logf::Field StoppedAt(const model::ServerStopEvent& stop) {
  if (stop.StoppedAt) return logf::Time("stopped_at", *stop.StoppedAt);
  return logf::Any("stopped_at", common::json::TimeValue(std::nullopt));
}

}  // namespace

LifecycleHandler::LifecycleHandler(std::shared_ptr<CacheManager> cache,
                                   std::shared_ptr<ItemManager> itemManager,
                                   common::logger::Logger logger,
                                   std::shared_ptr<common::runtime::BackgroundTasks> tasks,
                                   EventOptions options)
    : cache_(std::move(cache)),
      itemManager_(std::move(itemManager)),
      logger_(std::move(logger)),
      tasks_(std::move(tasks)),
      options_(options) {}

asio::awaitable<void> LifecycleHandler::StartEventHandling(
    std::shared_ptr<common::messaging::MessageBus> bus) {
  // Counted as a task, so that a stop waits for a subscription under way before it unsubscribes.
  if (!tasks_->Add()) co_return;
  common::runtime::BackgroundTasks::Scope scope(*tasks_);

  std::weak_ptr<LifecycleHandler> weak = weak_from_this();
  co_await subscribe(*bus, kServerStartedTopic, [weak](const Context& ctx, const Message& m) {
    return onStarted(weak, ctx, m);
  });
  co_await subscribe(*bus, kServerStoppedTopic,
                     [weak](const Context&, const Message& m) { return onStopped(weak, m); });
}

asio::awaitable<Error> LifecycleHandler::onStarted(std::weak_ptr<LifecycleHandler> weak,
                                                   const Context& ctx, const Message& m) {
  auto self = weak.lock();
  if (!self) co_return ErrServiceStopping;
  co_return co_await self->handleMcpServerStarted(ctx, m);
}

asio::awaitable<Error> LifecycleHandler::onStopped(std::weak_ptr<LifecycleHandler> weak,
                                                   const Message& m) {
  auto self = weak.lock();
  if (!self) co_return ErrServiceStopping;
  co_return co_await self->handleMCPServerStopped(m);
}

asio::awaitable<void> LifecycleHandler::subscribe(common::messaging::MessageBus& bus,
                                                  std::string_view topic,
                                                  common::messaging::MessageHandler handler) {
  const std::vector<std::string> topics{std::string(topic)};
  for (int attempt = 1; attempt <= kSubscribeAttempts; ++attempt) {
    auto sub = bus.Subscriber(topics, std::string(kEventGroup));
    auto err = co_await sub->Subscribe(handler);
    if (!err) {
      {
        std::lock_guard lock(mu_);
        subscribers_.push_back(std::move(sub));
      }
      logger_.Info("Successfully subscribed to events", {logf::Strings("topics", topics)});
      co_return;
    }
    logger_.Warn("Failed to subscribe to events",
                 {logf::Strings("topics", topics), logf::Int("attempt", attempt),
                  logf::Int("max_retries", kSubscribeAttempts), logf::Err(err)});
    if (attempt < kSubscribeAttempts) {
      if (co_await common::runtime::SleepFor(tasks_->Ctx(), options_.RetryDelay)) co_return;
    }
  }
}

asio::awaitable<Error> LifecycleHandler::handleMcpServerStarted(const Context& ctx,
                                                                const Message& message) {
  model::ServerMessage event;
  if (auto err = message.UnmarshalPayload(event)) {
    logger_.Error("Failed to unmarshal message payload", {logf::Err(err)});
    co_return err;
  }
  const ServerStartedEvent& server = event.Server;
  logger_.Info("Handling server start event",
               {logf::String("name", server.Name), logf::String("id", server.ID)});

  // Decided inside the transaction, which may run more than once; logged once it is stored.
  bool updated = false;
  std::size_t endpointCount = 0;
  auto err = co_await cache_->UpdateServerList(ctx, [&](std::vector<ServerStartedEvent>& servers) {
    auto cached = std::find_if(servers.begin(), servers.end(),
                               [&](const ServerStartedEvent& s) { return s.Name == server.Name; });
    updated = cached != servers.end();
    if (updated) {
      auto urls = MergeURLs(cached->EndpointURLs, server.EndpointURLs);
      *cached = server;
      cached->EndpointURLs = std::move(urls);
      endpointCount = cached->EndpointURLs.size();
    } else {
      servers.push_back(server);
      endpointCount = server.EndpointURLs.size();
    }
    return true;
  });
  if (err) {
    logger_.Error("Failed to update cache after server start",
                  {logf::String("server_name", server.Name), logf::Err(err)});
    co_return err;
  }
  logger_.Info(updated ? "Updated existing server in cache" : "Added new server to cache",
               {logf::String("server_name", server.Name),
                logf::Int("endpoint_count", static_cast<std::int64_t>(endpointCount))});
  // A server started again (often on the same endpoint) is a new instance: failed probes of the
  // one before must not count against it, or the stale cleanup would remove it at its first
  // failed probe as if it had been failing all along.
  if (auto e = co_await cache_->ClearHealthFailure(ctx, server.Name)) {
    logger_.Warn("Failed to clear health failure timestamp",
                 {logf::String("server_name", server.Name), logf::Err(e)});
  }

  if (server.SecretTemplate && server.RequiresSecrets) {
    if (auto e = co_await cache_->CacheTemplate(ctx, server.ID, server.SecretTemplate)) {
      logger_.Warn("Failed to cache secret template for server",
                   {logf::String("server_id", server.ID), logf::String("server_name", server.Name),
                    logf::Err(e)});
    }
  }

  // The event's own record (its URLs, not the merged ones) is what gets listed.
  if (auto e = co_await itemManager_->RefreshTools(ctx, server)) {
    logger_.Warn("Failed to refresh tools after server start event", {logf::Err(e)});
  }
  if (auto e = co_await itemManager_->RefreshPrompts(ctx, server)) {
    logger_.Warn("Failed to refresh prompts after server start event", {logf::Err(e)});
  }
  if (auto e = co_await itemManager_->RefreshResources(ctx, server)) {
    logger_.Warn("Failed to refresh resources after server start event", {logf::Err(e)});
  }
  if (auto e = co_await itemManager_->RefreshResourceTemplates(ctx, server)) {
    logger_.Warn("Failed to refresh resource templates after server start event", {logf::Err(e)});
  }
  // Cut short (the subscription stops): the refreshes may not have run, so the entry must stay
  // pending for whoever handles it next rather than be acknowledged as done.
  if (auto err = ctx.Err(); common::Is(err, common::ErrCanceled)) {
    logger_.Warn("Server start event interrupted, leaving it pending",
                 {logf::String("server_name", server.Name)});
    co_return err;
  }
  co_return Error();
}

asio::awaitable<Error> LifecycleHandler::handleMCPServerStopped(const Message& message) {
  logger_.Info("Execution server stopped, updating cache");
  model::ServerStopEvent stop;
  if (model::ServerStopMessage payload; auto err = message.UnmarshalPayload(payload)) {
    logger_.Debug("Could not unmarshal stop event details", {logf::Err(err)});
  } else {
    stop = std::move(payload.Server);
    logger_.Info("Server stop details", {logf::String("server_name", stop.Name), StoppedAt(stop)});
  }

  bool found = false;
  auto err = co_await cache_->UpdateServerList(
      Context::Background(), [&](std::vector<ServerStartedEvent>& servers) {
        auto cached = std::find_if(
            servers.begin(), servers.end(),
            [&](const ServerStartedEvent& s) { return s.Name == stop.Name && s.ID == stop.ID; });
        found = cached != servers.end();
        if (!found) return false;
        if (cached->IsAvailable) {
          cached->IsAvailable = false;
          cached->LastHeartbeat = std::chrono::system_clock::now();
        }
        return true;
      });
  if (err) {
    logger_.Error("Failed to update cache after server stop",
                  {logf::String("server_name", stop.Name), logf::Err(err)});
    co_return err;
  }
  if (!found) co_return Error();

  // Refused while the service stops: the entry then stays pending, and whoever handles it again
  // starts the grace task.
  if (!tasks_->Add()) co_return ErrServiceStopping;
  common::runtime::Spawn(co_await asio::this_coro::executor,
                         graceTask(shared_from_this(), std::move(stop)));
  co_return Error();
}

asio::awaitable<void> LifecycleHandler::graceTask(std::shared_ptr<LifecycleHandler> self,
                                                  model::ServerStopEvent stop) {
  common::runtime::BackgroundTasks::Scope scope(*tasks_);
  if (co_await common::runtime::SleepFor(tasks_->Ctx(), options_.GracePeriod)) co_return;

  const Context bg = Context::Background();
  const std::string& name = stop.Name;
  const auto cameBack = [&] {
    logger_.Debug("Stopped server is back, keeping it", {logf::String("server_name", name)});
  };

  // Taking the entry out of the list and deciding whether it is still unavailable are one
  // transaction, so a start event at this moment either wins (the entry stays) or follows (and
  // adds it again).
  std::vector<ServerStartedEvent> dropped;
  auto err = co_await cache_->UpdateServerList(bg, [&](std::vector<ServerStartedEvent>& servers) {
    dropped.clear();
    std::erase_if(servers, [&](const ServerStartedEvent& s) {
      if (s.Name != name || s.IsAvailable) return false;
      dropped.push_back(s);
      return true;
    });
    return !dropped.empty();
  });
  if (err) {
    logger_.Warn("Failed to update cache server list after grace period removal");
    co_return;
  }
  if (dropped.empty()) {
    cameBack();
    co_return;
  }

  // What the server left behind goes only while it stays out of the list.
  const std::string& id = dropped.back().ID;
  err = co_await cache_->RemoveUnlistedTemplate(bg, name, id);
  if (common::Is(err, ErrServerRelisted)) {
    cameBack();
    co_return;
  }
  if (err) {
    logger_.Warn("Failed to remove template cache for removed server",
                 {logf::String("server_id", id), logf::Err(err)});
  }
  err = co_await cache_->RemoveUnlistedServer(bg, name);
  if (common::Is(err, ErrServerRelisted)) {
    cameBack();
  } else if (err) {
    logger_.Warn("Failed to remove stopped server from cache after grace period",
                 {logf::String("server_name", name), logf::Err(err)});
  }
}

asio::awaitable<void> LifecycleHandler::Unsubscribe() {
  std::vector<std::shared_ptr<common::messaging::Subscriber>> subscribers;
  {
    std::lock_guard lock(mu_);
    subscribers.swap(subscribers_);
  }
  for (const auto& sub : subscribers) (void)co_await sub->Unsubscribe();
}

}  // namespace quorvex::proxy::service
