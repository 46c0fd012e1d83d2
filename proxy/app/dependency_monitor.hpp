// The health of what the proxy depends on, as metrics for dashboards and alerts. Every interval
// it asks Redis (PING through the shared client), Vault (its health query), Consul (its leader)
// and the execution service (GET /health) whether they answer, and reads how far the proxy's
// consumer group is behind on the lifecycle event streams. A scrape reads the last results and
// never waits on a peer.
//
//   quorvex_proxy_dependency_up{dependency}                 1 when the last check passed
//   quorvex_proxy_dependency_check_duration_seconds{dependency}   how long it took
//   quorvex_proxy_lifecycle_events_pending{stream}          delivered to the group, not
//   acknowledged quorvex_proxy_lifecycle_events_lag{stream}              not yet delivered to the
//   group
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "common/consul/client.hpp"
#include "common/context/context.hpp"
#include "common/redis/client.hpp"
#include "common/telemetry/registry.hpp"
#include "common/utils/duration.hpp"
#include "common/vault/client.hpp"

namespace quorvex::proxy::app {

class DependencyMonitor {
 public:
  struct Options {
    common::Nanos Interval = std::chrono::seconds(15);
    // Each check's limit; a peer slower than this counts as down.
    common::Nanos Timeout = std::chrono::seconds(5);
  };

  // Registers the families in `registry`. Without `execution` URL the execution service is not
  // checked.
  DependencyMonitor(std::shared_ptr<common::redis::Client> redis,
                    std::shared_ptr<common::vault::Client> vault,
                    std::shared_ptr<common::consul::Client> consul, std::string executionURL,
                    common::telemetry::Registry& registry, Options options);

  // Checks everything once, then after every interval until `ctx` is cancelled.
  boost::asio::awaitable<void> Run(common::Context ctx);
  // One round of checks.
  boost::asio::awaitable<void> CheckOnce(const common::Context& ctx);

 private:
  template <class Check>
  boost::asio::awaitable<void> probe(const common::Context& ctx, std::string_view dependency,
                                     Check check);
  boost::asio::awaitable<void> readBacklog(const common::Context& ctx, std::string_view stream);
  // Vault unsealed; Consul with a leader.
  boost::asio::awaitable<common::Error> checkVault(const common::Context& ctx);
  boost::asio::awaitable<common::Error> checkConsul(const common::Context& ctx);

  std::shared_ptr<common::redis::Client> redis_;
  std::shared_ptr<common::vault::Client> vault_;
  std::shared_ptr<common::consul::Client> consul_;
  std::string executionURL_;
  Options options_;
  common::telemetry::GaugeVec& up_;
  common::telemetry::GaugeVec& duration_;
  common::telemetry::GaugeVec& pending_;
  common::telemetry::GaugeVec& lag_;
};

}  // namespace quorvex::proxy::app
