// Process entry: reads the command line and the configuration, builds the logger and the
// application, serves until SIGINT or SIGTERM, then stops in order. Under a service manager it
// reports its progress (waiting, ready, stopping); `-check-config FILE` only checks a
// configuration.
//
// Exit status: 0 after an orderly stop (or a valid configuration), 1 when start-up or shutdown
// fails (or the configuration is invalid), 2 for a bad command line.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/logger/logger.hpp"
#include "common/logger/stacktrace.hpp"
#include "common/readiness/wait.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/runtime/limits.hpp"
#include "common/runtime/signals.hpp"
#include "common/telemetry/upstream_metrics.hpp"
#include "proxy/app/application.hpp"
#include "proxy/app/command_line.hpp"
#include "proxy/app/config_check_command.hpp"
#include "proxy/app/dependency_monitor.hpp"
#include "proxy/app/service_notifier.hpp"
#include "proxy/config/config.hpp"
#include "proxy/handler/server.hpp"

namespace {

using namespace quorvex;
namespace logger = common::logger;

// JSON lines at info level on standard error; a discarding logger if even that fails.
logger::Logger BootstrapLogger() {
  logger::Config cfg;
  cfg.Level = "info";
  cfg.Output = {"stderr"};
  auto l = logger::Logger::New(cfg, false);
  return l ? *l : logger::Logger::Nop();
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = proxy::app::ParseCommandLine(args, argv[0], std::cerr);
  if (!cl.Options) return cl.ExitStatus;
  if (cl.Options->CheckConfigPath) {
    return proxy::app::RunConfigCheck(*cl.Options->CheckConfigPath, std::cout, std::cerr);
  }
  proxy::app::ServiceNotifier notifier;

  auto bootstrap = BootstrapLogger();
  auto cfg = proxy::config::LoadConfig(bootstrap, cl.Options->ConfigPath);
  if (!cfg) {
    bootstrap.Error("failed to load configuration", {logger::Err(cfg.error())});
    return 1;
  }
  auto log = logger::Logger::New(cfg->Logging, /*isDebug=*/true);
  if (!log) {
    bootstrap.Error("failed to initialize logger", {logger::Err(log.error())});
    return 1;
  }

  // The first stack trace reads the program's debug information; do that here rather than on an
  // I/O thread at the first warning.
  (void)logger::CaptureStack(nullptr);

  // Every open MCP event stream holds a descriptor; the soft limit (often 1024) would cap the
  // streams far below what memory allows.
  common::runtime::RaiseOpenFileLimit();

  common::runtime::IoPool pool;
  std::unique_ptr<proxy::app::ProxyApplication> app;
  std::unique_ptr<proxy::handler::Handler> front;
  std::unique_ptr<proxy::app::DependencyMonitor> monitor;
  // Declared after the application and the front, so that on every way out of Run the I/O
  // threads stop before those are destroyed (and the pool's contexts outlive both).
  struct StopPool {
    common::runtime::IoPool& pool;
    ~StopPool() { pool.Stop(); }
  } stopPool{pool};
  pool.Start();
  auto background = common::Context::Background();

  notifier.Status("Waiting for the execution service and Consul");
  if (auto err = common::runtime::RunSync(
          pool.Context(0), common::readiness::WaitForHTTPService(
                               background, *log, cfg->ExecutionURL, "execution service"))) {
    log->Error("failed to connect execution service", {logger::Err(err)});
    return 1;
  }
  if (auto err = common::runtime::RunSync(
          pool.Context(0), common::readiness::WaitForConsul(background, *log, cfg->Consul.Address,
                                                            cfg->Consul.Token))) {
    log->Error("consul cluster not available", {logger::Err(err)});
    return 1;
  }

  app = std::make_unique<proxy::app::ProxyApplication>(*cfg, *log);
  log->Info("Initializing Proxy Application");
  notifier.Status("Connecting Redis, Vault, Consul and the message bus");
  if (auto err = common::runtime::RunSync(pool.Context(0), app->InitializeServices(background))) {
    log->Fatal("failed to initialize services", {logger::Err(err)});
  }
  // From here a background task watches the termination signals too; catch them now so that one
  // arriving before the wait below still stops the process in order.
  common::runtime::CatchTerminationSignals();
  const bool metrics = app->Telemetry && app->Telemetry->Metrics;
  if (metrics) common::telemetry::InstallUpstreamMetrics(common::telemetry::DefaultRegistry());
  app->StartBackgroundServices(pool);
  auto [monitoring, stopMonitoring] = background.WithCancel();
  if (metrics) {
    monitor = std::make_unique<proxy::app::DependencyMonitor>(
        app->RedisClient, app->VaultClient, app->ConsulClient, app->Config.ExecutionURL,
        common::telemetry::DefaultRegistry(), proxy::app::DependencyMonitor::Options{});
    common::runtime::Spawn(pool.Next().get_executor(), monitor->Run(monitoring));
  }
  front = proxy::handler::NewProxy({.Config = app->Config,
                                    .Logger = app->Logger,
                                    .RedisClient = app->RedisClient,
                                    .VaultClient = app->VaultClient,
                                    .ServerCache = app->ServerCache,
                                    .ProxyService = app->ProxyService,
                                    .AuthProvider = app->AuthProvider,
                                    .Telemetry = app->Telemetry});
  log->Info("Proxy Application initialized successfully");
  if (auto err = front->Start(pool)) log->Fatal("Failed to start proxy server", {logger::Err(err)});
  notifier.Ready();

  int signal = common::runtime::WaitForTerminationSignal();
  log->Info("Received shutdown signal",
            {logger::String("signal", common::runtime::SignalName(signal))});

  // One bound for the whole stop: the requests in flight get the grace period within it, and the
  // application's own shutdown (the telemetry flush above all) what is left.
  notifier.Stopping(app->Config.Server.ShutdownTimeout);
  stopMonitoring();
  auto stop = background.WithTimeout(app->Config.Server.ShutdownTimeout);
  auto grace = stop.WithTimeout(app->Config.Server.ShutdownGrace);
  log->Info("Stopping proxy server");
  if (auto err = common::runtime::RunSync(pool.Context(0), front->Stop(grace))) {
    log->Error("Error stopping proxy server", {logger::Err(err)});
  }

  if (auto err = common::runtime::RunSync(pool.Context(0), app->Shutdown(stop))) {
    log->Error("Error during proxy application shutdown", {logger::Err(err)});
    return 1;
  }
  log->Info("Proxy application shutdown completed successfully");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(argc, argv);
}
