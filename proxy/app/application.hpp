// The application root: owns the long-lived clients and services of the process, builds them in
// a fixed order at start and closes them in a fixed order at shutdown. Every other component
// receives what it needs from here at construction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/auth/provider.hpp"
#include "common/consul/client.hpp"
#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/bus.hpp"
#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/telemetry/service.hpp"
#include "common/vault/client.hpp"
#include "proxy/config/config.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/service.hpp"

namespace quorvex::proxy::app {

class ProxyApplication {
 public:
  ProxyApplication(config::Config cfg, common::logger::Logger logger);

  // Connects and builds every client and service, in order; the first failure is returned and
  // nothing built so far is closed.
  boost::asio::awaitable<common::Error> InitializeServices(const common::Context& ctx);
  // Starts the lifecycle event handling and the cache cleanup on the pool's threads, and settles
  // the debug switch of the HTTP front.
  void StartBackgroundServices(common::runtime::IoPool& pool);
  // Stops the background tasks and closes the clients in order, within the deadline of `ctx`
  // (what is left of the whole stop): background tasks still running then are left behind and
  // the telemetry flush gets only the time that remains. The last failure is returned.
  boost::asio::awaitable<common::Error> Shutdown(
      const common::Context& ctx = common::Context::Background());

  config::Config Config;
  common::logger::Logger Logger;
  std::shared_ptr<common::redis::Client> RedisClient;
  std::shared_ptr<common::vault::Client> VaultClient;
  std::shared_ptr<common::consul::Client> ConsulClient;
  std::shared_ptr<service::CacheManager> ServerCache;
  std::shared_ptr<service::ProxyService> ProxyService;
  std::shared_ptr<common::auth::Provider> AuthProvider;
  std::shared_ptr<common::messaging::MessageBus> MessageBus;
  // Absent when telemetry failed to start: the HTTP front then has no metrics step, no scrape
  // route and no server spans.
  std::shared_ptr<common::telemetry::Service> Telemetry;
};

}  // namespace quorvex::proxy::app
