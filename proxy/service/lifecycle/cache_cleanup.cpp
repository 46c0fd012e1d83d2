#include "proxy/service/lifecycle/cache_cleanup.hpp"

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>

#include "common/json/json.hpp"
#include "common/runtime/io_pool.hpp"

namespace quorvex::proxy::service {

namespace logf = common::logger;
using common::Context;

CacheCleanup::CacheCleanup(std::shared_ptr<CacheManager> cache,
                           std::shared_ptr<ItemManager> itemManager,
                           std::shared_ptr<Discovery> discovery, common::logger::Logger logger,
                           std::shared_ptr<common::runtime::BackgroundTasks> tasks,
                           common::Nanos defaultInterval)
    : cache_(std::move(cache)),
      itemManager_(std::move(itemManager)),
      discovery_(std::move(discovery)),
      logger_(std::move(logger)),
      tasks_(std::move(tasks)),
      defaultInterval_(defaultInterval) {}

namespace {

// Whether two records say the same about a server; the heartbeat, which Consul's records carry
// as the time they were made, is left out.
bool SameRecord(model::ServerStartedEvent a, model::ServerStartedEvent b) {
  a.LastHeartbeat.reset();
  b.LastHeartbeat.reset();
  return common::json::Marshal(model::ToJson(a)) == common::json::Marshal(model::ToJson(b));
}

}  // namespace

asio::awaitable<void> CacheCleanup::ReconcileConsul(const Context& ctx) {
  if (!discovery_) co_return;
  auto found = co_await discovery_->Servers(ctx);
  if (!found) {
    if (!ctx.Err()) {
      logger_.Warn("Failed to discover servers from Consul", {logf::Err(found.error())});
    }
    co_return;
  }

  // Each of Consul's servers replaces the listed platform entry of its name, or is added; entries
  // learned from events are left alone, and so are platform entries Consul no longer reports
  // (the start-up reconciliation drops those). An entry a stop event marked unavailable is its
  // grace task's: Consul, which learns of the stop later, would otherwise bring it back.
  std::vector<model::ServerStartedEvent> changed;
  auto err =
      co_await cache_->UpdateServerList(ctx, [&](std::vector<model::ServerStartedEvent>& list) {
        changed.clear();
        for (const auto& server : *found) {
          auto cached =
              std::find_if(list.begin(), list.end(), [&](const model::ServerStartedEvent& s) {
                return s.IsQuorvexInstance && s.Name == server.Name;
              });
          if (cached == list.end()) {
            list.push_back(server);
          } else if (!cached->IsAvailable) {
            continue;
          } else if (!SameRecord(*cached, server)) {
            *cached = server;
          } else {
            continue;
          }
          changed.push_back(server);
        }
        return !changed.empty();
      });
  if (err) {
    logger_.Error("Failed to store servers from Consul", {logf::Err(err)});
    co_return;
  }
  if (changed.empty()) co_return;
  logger_.Info("Servers from Consul listed again",
               {logf::Int("servers", static_cast<std::int64_t>(changed.size()))});
  // Stopping ends the refreshes (the next start lists everything anyway), without warnings.
  for (const auto& server : changed) {
    auto e = co_await itemManager_->RefreshTools(ctx, server);
    if (ctx.Err()) co_return;
    if (e) logger_.Warn("Failed to refresh tools of a server from Consul", {logf::Err(e)});
    e = co_await itemManager_->RefreshPrompts(ctx, server);
    if (ctx.Err()) co_return;
    if (e) logger_.Warn("Failed to refresh prompts of a server from Consul", {logf::Err(e)});
    e = co_await itemManager_->RefreshResources(ctx, server);
    if (ctx.Err()) co_return;
    if (e) logger_.Warn("Failed to refresh resources of a server from Consul", {logf::Err(e)});
    e = co_await itemManager_->RefreshResourceTemplates(ctx, server);
    if (ctx.Err()) co_return;
    if (e) {
      logger_.Warn("Failed to refresh resource templates of a server from Consul", {logf::Err(e)});
    }
  }
}

asio::awaitable<void> CacheCleanup::Run(config::Monitoring monitoring) {
  if (!tasks_->Add()) co_return;
  common::runtime::BackgroundTasks::Scope scope(*tasks_);

  common::Nanos interval = monitoring.CacheCleanupInterval;
  if (interval <= common::Nanos(0)) {
    logger_.Warn(
        "Cache cleanup interval is not positive, using the default",
        {logf::Duration("interval", interval), logf::Duration("default", defaultInterval_)});
    interval = defaultInterval_;
  }

  // Ended by a termination signal or by the service's stop.
  auto [ctx, stop] = tasks_->Ctx().WithCancel();
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  signals.async_wait([stop](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });

  using Clock = Context::Clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(interval);
  auto next = Clock::now() + period;
  while (!co_await common::runtime::SleepFor(ctx, next - Clock::now())) {
    // A Redis that lost its data (restarted without persistence) has lost the registry: the
    // servers Consul reports come back here, the others with their next start event.
    co_await ReconcileConsul(ctx);
    // Run on the loop's context, so that a stop ends the pass between two servers rather than
    // after probing all of them.
    if (auto err = co_await cache_->CleanupStaleServers(ctx, monitoring.StaleServerCutoff)) {
      logger_.Error("Cache cleanup failed", {logf::Err(err)});
    }
    // As a ticker does: ticks missed during a long pass are dropped, not made up.
    next += period;
    if (const auto now = Clock::now(); next <= now) next += ((now - next) / period + 1) * period;
  }
  logger_.Info("Stopping cache cleanup routine");
}

}  // namespace quorvex::proxy::service
