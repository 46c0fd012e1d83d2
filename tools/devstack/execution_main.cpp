// quorvex-execd: the execution service stand-in (see execution_service.hpp) until SIGINT or
// SIGTERM; at the end it stops its instances and publishes their stop events. Prints
// "listening on <url>" on standard output once it accepts connections; logs go to standard
// error as JSON lines.
//
// The Redis password comes from --redis-password or, kept off the command line, from the
// environment variable QUORVEX_REDIS_PASSWORD.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "tools/devstack/demo_mcp_flags.hpp"
#include "tools/devstack/execution_publisher.hpp"
#include "tools/devstack/execution_service.hpp"

namespace {

using namespace quorvex;
namespace asio = boost::asio;
namespace logger = common::logger;

int Run(int argc, char** argv) {
  std::string addr = "127.0.0.1:8090";
  std::string redis_addr = "127.0.0.1:6379";
  std::string redis_password;
  if (const char* p = std::getenv("QUORVEX_REDIS_PASSWORD")) redis_password = p;
  std::int64_t redis_db = 0;
  std::int64_t max_len = 10000;
  std::string level = "info";
  devstack::ExecutionOptions options;

  devstack::FlagSet flags("quorvex-execd",
                          "The execution service stand-in: starts demo MCP servers on request and "
                          "publishes their lifecycle events on Redis.");
  flags.String("addr", &addr, "listen address host:port");
  flags.String("redis-addr", &redis_addr, "Redis host:port");
  flags.String("redis-password", &redis_password,
               "Redis password (default: $QUORVEX_REDIS_PASSWORD)");
  flags.Int("redis-db", &redis_db, "Redis database number");
  flags.Int("max-stream-length", &max_len, "approximate length cap of the event streams");
  flags.String("instance-host", &options.InstanceHost, "address the demo MCP servers listen on");
  flags.String("log-level", &level, "debug, info, warn or error");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = flags.Parse(args, std::cerr)) return *status;

  logger::Config lc;
  lc.Level = level;
  lc.Output = {"stderr"};
  auto log = logger::Logger::New(lc, false);
  if (!log) {
    std::cerr << "quorvex-execd: " << log.error().Message() << "\n";
    return 2;
  }

  // Registered before anything starts, so that a signal sent as soon as the "listening on" line
  // appears ends the program in order instead of killing it; later signals are absorbed.
  boost::asio::io_context signals_io(1);
  boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});

  common::runtime::IoPool pool(2);
  pool.Start();
  auto& main_ctx = pool.Context(0);

  common::redis::RedisConfig rc;
  rc.Address = redis_addr;
  rc.Password = redis_password;
  rc.Database = static_cast<int>(redis_db);
  auto background = common::Context::Background();
  auto redis = common::runtime::RunSync(
      main_ctx, common::redis::NewClient(background.WithTimeout(std::chrono::seconds(5)), rc));
  if (!redis) {
    log->Error("Failed to connect to Redis",
               {logger::Err(redis.error()), logger::String("address", redis_addr)});
    pool.Stop();
    return 1;
  }

  devstack::LifecyclePublisher publisher(**redis, max_len);
  devstack::ExecutionService service(pool, publisher, log->Named("execd"), options);
  common::http::SetMode(common::http::Mode::Release);
  common::http::Router router(log->Named("router"));
  service.RegisterRoutes(router);
  common::http::ServerOptions so;
  so.Addr = addr;
  common::http::Server server(pool, router, so, log->Named("http"));
  if (auto err = common::runtime::RunSync(main_ctx, server.Listen())) {
    log->Error("Failed to listen", {logger::Err(err), logger::String("address", addr)});
    (*redis)->Close();
    pool.Stop();
    return 1;
  }
  common::runtime::Spawn(main_ctx.get_executor(),
                         [](common::http::Server* s, logger::Logger l) -> asio::awaitable<void> {
                           auto err = co_await s->Serve();
                           if (err && !common::Is(err, common::http::ErrServerClosed)) {
                             l.Error("HTTP server failed", {logger::Err(err)});
                           }
                         }(&server, *log));
  log->Info("Execution service listening", {logger::String("address", server.Address())});
  std::cout << "listening on http://" << server.Address() << std::endl;

  signals_io.run();
  log->Info("Stopping execution service");
  common::runtime::RunSync(main_ctx, server.Stop(background.WithTimeout(std::chrono::seconds(5))));
  common::runtime::RunSync(main_ctx, service.StopAll());
  (*redis)->Close();
  pool.Stop();
  log->Info("Execution service stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(argc, argv);
}
