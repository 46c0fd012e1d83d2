// Process entry: reads the command line and the configuration, builds the logger and the
// application, serves until SIGINT or SIGTERM, then stops in order.
//
// Exit status: 0 after an orderly stop, 1 when start-up or shutdown fails, 2 for a bad command
// line.
#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/logger/logger.hpp"
#include "common/logger/stacktrace.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/runtime/signals.hpp"
#include "common/utils/wait.hpp"
#include "proxy/app/application.hpp"
#include "proxy/app/command_line.hpp"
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

// Every open MCP event stream holds a descriptor; the soft limit (often 1024) would cap the
// streams far below what memory allows, so it is raised to the hard limit, as servers do.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = proxy::app::ParseCommandLine(args, argv[0], std::cerr);
  if (!cl.Options) return cl.ExitStatus;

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

  RaiseOpenFileLimit();
  common::runtime::IoPool pool;
  pool.Start();
  auto background = common::Context::Background();

  if (auto err = common::runtime::RunSync(
          pool.Context(0),
          common::utils::WaitForHTTPService(background, cfg->ExecutionURL, "execution service"))) {
    log->Error("failed to connect execution service", {logger::Err(err)});
    return 1;
  }
  if (auto err = common::runtime::RunSync(
          pool.Context(0),
          common::utils::WaitForConsul(background, cfg->Consul.Address, cfg->Consul.Token))) {
    log->Error("consul cluster not available", {logger::Err(err)});
    return 1;
  }

  proxy::app::ProxyApplication app(*cfg, *log);
  log->Info("Initializing Proxy Application");
  if (auto err = common::runtime::RunSync(pool.Context(0), app.InitializeServices(background))) {
    log->Fatal("failed to initialize services", {logger::Err(err)});
  }
  // From here a background task watches the termination signals too; catch them now so that one
  // arriving before the wait below still stops the process in order.
  common::runtime::CatchTerminationSignals();
  app.StartBackgroundServices(pool);
  auto front = proxy::handler::NewProxy(app);
  log->Info("Proxy Application initialized successfully");
  if (auto err = front->Start(pool)) log->Fatal("Failed to start proxy server", {logger::Err(err)});

  int signal = common::runtime::WaitForTerminationSignal();
  log->Info("Received shutdown signal",
            {logger::String("signal", common::runtime::SignalName(signal))});

  auto grace = background.WithTimeout(app.Config.Server.ShutdownGrace);
  log->Info("Stopping proxy server");
  if (auto err = common::runtime::RunSync(pool.Context(0), front->Stop(grace))) {
    log->Error("Error stopping proxy server", {logger::Err(err)});
  }

  if (auto err = common::runtime::RunSync(pool.Context(0), app.Shutdown())) {
    log->Error("Error during proxy application shutdown", {logger::Err(err)});
    return 1;
  }
  log->Info("Proxy application shutdown completed successfully");
  pool.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(argc, argv);
}
