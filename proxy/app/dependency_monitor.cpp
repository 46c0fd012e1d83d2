/*
 * Runs the checks of the proxy's peers one after another and leaves their results in gauges. Run
 * repeats CheckOnce, which sends each peer through probe for its time limit, its timing and its up
 * or down value, then reads the backlog of both lifecycle streams. Failures end in the gauges and
 * are not returned, so one peer that is down does not keep the next from being checked.
 */
#include "proxy/app/dependency_monitor.hpp"

#include "common/readiness/wait.hpp"
#include "common/runtime/io_pool.hpp"
#include "proxy/service/service.hpp"

namespace quorvex::proxy::app {

namespace telemetry = common::telemetry;

// The gauge families are kept as references, so they must outlive the monitor.
DependencyMonitor::DependencyMonitor(std::shared_ptr<common::redis::Client> redis,
                                     std::shared_ptr<common::vault::Client> vault,
                                     std::shared_ptr<common::consul::Client> consul,
                                     std::string executionURL, telemetry::Registry& registry,
                                     Options options)
    : redis_(std::move(redis)),
      vault_(std::move(vault)),
      consul_(std::move(consul)),
      executionURL_(std::move(executionURL)),
      options_(options),
      up_(registry.NewGaugeVec({.Namespace = "quorvex",
                                .Subsystem = "proxy",
                                .Name = "dependency_up",
                                .Help = "Whether the last check of a dependency passed (1) or "
                                        "not (0)"},
                               {"dependency"})),
      duration_(
          registry.NewGaugeVec({.Namespace = "quorvex",
                                .Subsystem = "proxy",
                                .Name = "dependency_check_duration_seconds",
                                .Help = "Duration of the last check of a dependency in seconds"},
                               {"dependency"})),
      pending_(registry.NewGaugeVec(
          {.Namespace = "quorvex",
           .Subsystem = "proxy",
           .Name = "lifecycle_events_pending",
           .Help = "Lifecycle events delivered to the proxy group and not yet acknowledged"},
          {"stream"})),
      lag_(registry.NewGaugeVec({.Namespace = "quorvex",
                                 .Subsystem = "proxy",
                                 .Name = "lifecycle_events_lag",
                                 .Help = "Lifecycle events not yet delivered to the proxy group"},
                                {"stream"})) {}

template <class Check>
boost::asio::awaitable<void> DependencyMonitor::probe(const common::Context& ctx,
                                                      std::string_view dependency, Check check) {
  // This context lives in the coroutine's frame, so the reference handed to the check stays valid
  // while the check is suspended. The limit works through the context: a check that ignored it
  // would hold up the whole round.
  auto attempt = ctx.WithTimeout(options_.Timeout);
  auto started = std::chrono::steady_clock::now();
  common::Error err = co_await check(attempt);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  up_.WithLabelValues({dependency}).Set(err ? 0 : 1);
  duration_.WithLabelValues({dependency}).Set(took.count());
}

// On a failed query both gauges keep the values of an earlier round, so they are current only
// while Redis answers.
boost::asio::awaitable<void> DependencyMonitor::readBacklog(const common::Context& ctx,
                                                            std::string_view stream) {
  auto groups = co_await redis_->XInfoGroups(ctx.WithTimeout(options_.Timeout), stream);
  // A stream or group not made yet has no backlog to show; Redis being down shows as such.
  if (!groups) co_return;
  for (const auto& g : *groups) {
    // Other consumer groups may read the same stream; their backlog is not the proxy's.
    if (g.Name != service::kEventGroup) continue;
    pending_.WithLabelValues({stream}).Set(static_cast<double>(g.Pending));
    // Redis gives no lag when it cannot work it out; the gauge then keeps its last value rather
    // than showing a false 0.
    if (g.Lag) lag_.WithLabelValues({stream}).Set(static_cast<double>(*g.Lag));
  }
}

// A sealed Vault still answers the health query, so an answer alone does not count as up.
boost::asio::awaitable<common::Error> DependencyMonitor::checkVault(const common::Context& ctx) {
  auto health = co_await vault_->Health(ctx);
  if (!health) co_return health.error();
  co_return health->Sealed ? common::NewError("vault is sealed") : common::Error();
}

boost::asio::awaitable<common::Error> DependencyMonitor::checkConsul(const common::Context& ctx) {
  auto leader = co_await consul_->StatusLeader(ctx);
  co_return leader ? common::Error() : leader.error();
}

// The steps run in sequence, so their limits add up: with the default 5 seconds, four probes and
// two backlog reads can take about 30 seconds.
boost::asio::awaitable<void> DependencyMonitor::CheckOnce(const common::Context& ctx) {
  co_await probe(ctx, "redis", [this](const common::Context& c) { return redis_->Ping(c); });
  co_await probe(ctx, "vault", [this](const common::Context& c) { return checkVault(c); });
  co_await probe(ctx, "consul", [this](const common::Context& c) { return checkConsul(c); });
  if (!executionURL_.empty()) {
    co_await probe(ctx, "execution", [this](const common::Context& c) {
      return common::readiness::CheckHTTPService(c, executionURL_);
    });
  }
  co_await readBacklog(ctx, service::kServerStartedTopic);
  co_await readBacklog(ctx, service::kServerStoppedTopic);
}

// The context is taken by value because the coroutine outlives the call that creates it. The
// monitor itself must stay alive until the loop ends.
boost::asio::awaitable<void> DependencyMonitor::Run(common::Context ctx) {
  do {
    co_await CheckOnce(ctx);
  } while (!co_await common::runtime::SleepFor(ctx, options_.Interval));
}

}  // namespace quorvex::proxy::app
