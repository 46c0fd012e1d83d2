/*
 * Connects the proxy to its backing services, starts its background work and takes everything down
 * again. InitializeServices fills the members one by one, each step using what earlier ones left
 * there, and ends at the first error except for telemetry. StartBackgroundServices dereferences
 * ProxyService unchecked, so it may run only after a successful initialization. Shutdown tests
 * each member before using it, which lets it follow an initialization that stopped halfway.
 */
#include "proxy/app/application.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/auth/http_key_set_fetcher.hpp"
#include "common/messaging/redis_message.hpp"
#include "common/readiness/wait.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/runtime/waiter.hpp"

namespace quorvex::proxy::app {

namespace lg = common::logger;

namespace {

// Telemetry's shutdown waits for the last span export, at most until the deadline of `ctx`; it
// runs on a thread of its own so that the I/O thread of this coroutine keeps serving its other
// tasks meanwhile.
boost::asio::awaitable<common::Error> ShutdownTelemetry(common::telemetry::Service& telemetry,
                                                        const common::Context& ctx) {
  boost::asio::thread_pool worker(1);
  // The lambda may hold references because this coroutine stays suspended, with its caller waiting
  // on it, until the worker has finished.
  auto err = co_await boost::asio::co_spawn(
      worker,
      [&telemetry, &ctx]() -> boost::asio::awaitable<common::Error> {
        co_return telemetry.Shutdown(ctx);
      },
      boost::asio::use_awaitable);
  // The await resumes on this coroutine's own executor, not on the worker, so the join never waits
  // for its own thread and finds the work already done.
  worker.join();
  co_return err;
}

}  // namespace

ProxyApplication::ProxyApplication(config::Config cfg, common::logger::Logger logger)
    : Config(std::move(cfg)), Logger(std::move(logger)) {}

boost::asio::awaitable<common::Error> ProxyApplication::InitializeServices(
    const common::Context& ctx) {
  Logger.Info("initializing redis client");
  // An error converts to true when set, so this branch is the failure path; startup then ends
  // before a client is created.
  if (auto err = co_await common::readiness::WaitForRedis(ctx, Logger, Config.Redis)) {
    co_return common::Errorf("failed to connect to redis: {}", err);
  }
  auto redis = co_await common::redis::NewClient(ctx, Config.Redis);
  if (!redis) {
    Logger.Error("failed to initialize redis client", {lg::Err(redis.error())});
    co_return common::Errorf("failed to initialize redis client: {}", redis.error());
  }
  RedisClient = std::move(*redis);
  Logger.Info("redis client initialized", {lg::String("address", Config.Redis.Address)});

  // From here on a failure returns with RedisClient already set; closing it is left to Shutdown.
  if (auto err = co_await common::readiness::WaitForVault(ctx, Logger, Config.Vault)) {
    co_return common::Errorf("failed to connect to vault: {}", err);
  }
  auto vault = common::vault::NewClient(Config.Vault);
  if (!vault) co_return common::Errorf("failed to initialize vault client: {}", vault.error());
  VaultClient = std::move(*vault);
  Logger.Info("Vault client initialized", {lg::String("address", Config.Vault.Address)});

  common::consul::ClientConfig consul;
  consul.Address = Config.Consul.Address;
  consul.Token = Config.Consul.Token;
  auto consulClient = common::consul::NewClient(consul);
  if (!consulClient) {
    co_return common::Errorf("failed to create Consul client: {}", consulClient.error());
  }
  ConsulClient = std::move(*consulClient);

  // The bus is built from the Redis settings rather than from RedisClient, which is why Shutdown
  // closes the two separately.
  auto bus = co_await common::messaging::NewMessageBus(ctx, Config.Redis, &Logger);
  if (!bus) co_return common::Errorf("failed to initialize message bus: {}", bus.error());
  MessageBus = std::move(*bus);
  Logger.Info("Message bus initialized successfully");

  Logger.Info("Initializing auth provider");
  auto provider = common::auth::NewAuthProvider(Config.Auth.IDP);
  if (!provider) co_return common::Errorf("failed to create auth provider: {}", provider.error());
  AuthProvider = std::move(*provider);

  // Telemetry is the one optional dependency: the process runs on without it.
  auto telemetry = common::telemetry::Init(ctx, Config.Telemetry, Logger);
  if (!telemetry) {
    Logger.Warn("Failed to initialize telemetry", {lg::Err(telemetry.error())});
  } else {
    Telemetry = std::move(*telemetry);
    Logger.Info("Telemetry initialized successfully");
  }

  // Needs RedisClient, and the service below takes this cache along with the Vault and Consul
  // clients, so all of them must be set before this point.
  ServerCache = service::NewCacheManager(RedisClient, Logger);
  ProxyService =
      co_await service::NewProxyService(ctx, Logger, VaultClient, ConsulClient, ServerCache);

  co_return common::Error();
}

// Both tasks are only spawned here, so the log entries mean that they were started, not that they
// have finished. The debug flag is set last and has to be read after this call.
void ProxyApplication::StartBackgroundServices(common::runtime::IoPool& pool) {
  common::runtime::Spawn(pool.Context(0).get_executor(),
                         ProxyService->StartEventHandling(MessageBus));
  Logger.Info("Event handling initialized successfully");
  common::runtime::Spawn(pool.Next().get_executor(),
                         ProxyService->StartCacheCleanup(Config.Monitoring));
  Logger.Info("Cache cleanup initialized successfully");
  // Only the "development" environment runs the HTTP front in debug mode.
  Config.Server.Debug = Config.Environment == "development";
}

boost::asio::awaitable<common::Error> ProxyApplication::Shutdown(const common::Context& ctx) {
  Logger.Info("Shutting down proxy application");
  // Holds the latest failure, not the first: if telemetry and the Redis client both fail, the
  // caller gets the Redis error and the telemetry one is only logged. No failure skips the steps
  // after it.
  common::Error last;
  // The event handlers, grace tasks and the cleanup loop end before the connections they use
  // close, so that no entry is left half handled and nothing runs on a closed client; but not
  // past the stop's deadline.
  if (ProxyService) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto stopped = std::make_shared<common::runtime::Waiter>(ex);
    // The service and the waiter are passed as parameters, which the coroutine frame keeps, and
    // not as captures, which would die with the temporary lambda. The shared pointers also keep
    // both alive if the wait below gives up first.
    common::runtime::Spawn(
        ex,
        [](std::shared_ptr<service::ProxyService> service,
           std::shared_ptr<common::runtime::Waiter> stopped) -> boost::asio::awaitable<void> {
          co_await service->StopBackgroundTasks();
          stopped->Fire();
        }(ProxyService, stopped));
    // Running out of time is logged but not stored in the result, and the closing steps below go
    // ahead regardless.
    if (auto err = co_await stopped->Wait(ctx)) {
      Logger.Warn("Background tasks still running at the stop's deadline", {lg::Err(err)});
    }
  }
  if (Telemetry) {
    if (auto err = co_await ShutdownTelemetry(*Telemetry, ctx)) {
      Logger.Error("Error shutting down telemetry", {lg::Err(err)});
      last = err;
    }
  }
  if (MessageBus) {
    if (auto err = MessageBus->Close()) {
      Logger.Error("Error closing message bus", {lg::Err(err)});
      last = err;
    }
  }
  if (RedisClient) {
    if (auto err = RedisClient->Close()) {
      Logger.Error("Error closing Redis client", {lg::Err(err)});
      last = err;
    }
  }
  if (!last) Logger.Info("Proxy application shut down successfully");
  co_return last;
}

}  // namespace quorvex::proxy::app
