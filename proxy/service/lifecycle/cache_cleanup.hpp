// The periodic upkeep of the registry: the servers Consul reports are listed again (a Redis that
// lost its data refills itself), then the stale servers are probed and removed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/context/context.hpp"
#include "common/logger/logger.hpp"
#include "common/runtime/background_tasks.hpp"
#include "common/utils/duration.hpp"
#include "proxy/config/config.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/upstream/consul_discovery.hpp"
#include "proxy/service/upstream/item_discovery.hpp"

namespace quorvex::proxy::service {

class CacheCleanup {
 public:
  // Without `discovery` nothing is asked of Consul. The loop runs as a task of `tasks`;
  // `defaultInterval` replaces an interval that is not positive.
  CacheCleanup(std::shared_ptr<CacheManager> cache, std::shared_ptr<ItemManager> itemManager,
               std::shared_ptr<Discovery> discovery, common::logger::Logger logger,
               std::shared_ptr<common::runtime::BackgroundTasks> tasks,
               common::Nanos defaultInterval);

  // Every `CacheCleanupInterval`, runs `ReconcileConsul` and then `CleanupStaleServers` (cutoff
  // `StaleServerCutoff`), until the process receives SIGINT or SIGTERM (watched by a signal set
  // of its own, beside the process entry's) or the tasks are stopped; logs "Stopping cache
  // cleanup routine" and returns. A pass under way stops at once, between two servers (what it
  // had begun to change for a server is finished). An interval that is zero or negative (a
  // configuration mistake: a ticker needs a positive period) is replaced by the default with a
  // warning, rather than turning the cleanup off, since without it servers that vanish without a
  // stop event are never removed.
  asio::awaitable<void> Run(config::Monitoring monitoring);

  // Lists the servers Consul reports again, without the cascade of the start-up reconciliation:
  // a platform entry of the same name is replaced when Consul's record differs (the heartbeat
  // aside), a missing one is added, and the items of every server added or changed are listed
  // anew. Event-learned entries, and platform entries Consul no longer reports, stay. Nothing
  // happens when Consul cannot be asked.
  asio::awaitable<void> ReconcileConsul(const common::Context& ctx);

 private:
  std::shared_ptr<CacheManager> cache_;
  std::shared_ptr<ItemManager> itemManager_;
  std::shared_ptr<Discovery> discovery_;
  common::logger::Logger logger_;
  std::shared_ptr<common::runtime::BackgroundTasks> tasks_;
  const common::Nanos defaultInterval_;
};

}  // namespace quorvex::proxy::service
