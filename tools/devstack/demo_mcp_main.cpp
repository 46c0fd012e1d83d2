// quorvex-demo-mcp: one demo MCP server (see demo_mcp_server.hpp) on its own port, until SIGINT
// or SIGTERM. Prints "listening on <url>" on standard output once it accepts connections; logs
// go to standard error as JSON lines.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger/logger.hpp"
#include "common/runtime/io_pool.hpp"
#include "tools/devstack/demo_mcp_flags.hpp"
#include "tools/devstack/demo_mcp_host.hpp"

namespace {

using namespace quorvex;
namespace logger = common::logger;

// Empty items are dropped but spaces are kept: "a,, b," gives "a" and " b". An empty text gives an
// empty list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Returns the exit status: 0 after a signal or a request for help, 1 when the listener cannot
// start, 2 for a bad command line or logger configuration.
int Run(int argc, char** argv) {
  devstack::DemoMcpOptions options;
  std::string host = "127.0.0.1";
  // Kept as 64 bits so that a value such as 65536 reaches the range check below instead of
  // wrapping.
  std::int64_t port = 0;
  bool json = false, sse = false;
  std::string mode, platforms = "github,gitlab,bitbucket", level = "info";

  devstack::FlagSet flags("quorvex-demo-mcp",
                          "A demo MCP server (streamable HTTP at /mcp, health at /health).");
  flags.String("host", &host, "listen address");
  flags.Int("port", &port, "listen port; 0 picks a free one");
  flags.String("name", &options.Name, "server name, shown in serverInfo and resource URIs");
  flags.Bool("json", &json, "answer requests with one JSON body (the default)");
  flags.Bool("sse", &sse, "answer requests with an event stream");
  flags.String("mode", &mode, "json or sse, the same as --json / --sse");
  flags.String("require-header", &options.RequireHeader,
               "header that the secret_check tool looks for");
  flags.String("require-query", &options.RequireQuery,
               "query parameter that the secret_check tool looks for");
  flags.String("prefix", &options.Prefix, "put before every tool and prompt name");
  flags.String("platforms", &platforms, "comma-separated choice offered by the ask tool");
  flags.Duration("elicitation-timeout", &options.ElicitationTimeout,
                 "how long the ask tool waits for an answer");
  flags.String("log-level", &level, "debug, info, warn or error");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = flags.Parse(args, std::cerr)) return *status;

  // The json switch is read only for this conflict; without any mode flag, the options' own
  // default applies.
  if (json && sse) {
    std::cerr << "quorvex-demo-mcp: --json and --sse exclude each other\n";
    return 2;
  }
  if (sse) options.Mode = devstack::AnswerMode::SSE;
  // Applied after the switches, so --mode wins: "--sse --mode json" answers with JSON.
  if (!mode.empty()) {
    auto m = devstack::ParseAnswerMode(mode);
    if (!m) {
      std::cerr << "quorvex-demo-mcp: --mode must be json or sse\n";
      return 2;
    }
    options.Mode = *m;
  }
  if (port < 0 || port > 65535) {
    std::cerr << "quorvex-demo-mcp: --port must be between 0 and 65535\n";
    return 2;
  }
  options.Platforms = SplitList(platforms);

  logger::Config lc;
  lc.Level = level;
  // Standard output is left to the "listening on" line, which a parent process can then read
  // without sorting out log lines.
  lc.Output = {"stderr"};
  lc.InitialFields = {{"server", boost::json::value(options.Name)}};
  auto log = logger::Logger::New(lc, false);
  if (!log) {
    std::cerr << "quorvex-demo-mcp: " << log.error().Message() << "\n";
    return 2;
  }

  // Registered before anything starts, so that a signal sent as soon as the "listening on" line
  // appears ends the program in order instead of killing it; later signals are absorbed.
  boost::asio::io_context signals_io(1);
  boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});

  common::runtime::IoPool pool(2);
  pool.Start();
  // Declared after the pool and so destroyed before it, as the host requires. It receives a copy
  // of the options, which keeps them usable for the log line below.
  devstack::DemoMcpHost server(pool, options, log->Named("demo-mcp"));
  // A colon in the host means IPv6, which needs brackets: "::1" with port 8080 becomes
  // "[::1]:8080".
  std::string addr = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  addr += ":" + std::to_string(port);
  if (auto err = common::runtime::RunSync(pool.Context(0), server.Start(addr))) {
    log->Error("Failed to start demo MCP server", {logger::Err(err)});
    pool.Stop();
    return 1;
  }
  log->Info("Demo MCP server listening",
            {logger::String("url", server.URL()),
             logger::String("mode", devstack::AnswerModeName(options.Mode))});
  // The URL carries the port actually bound, which matters when port 0 was asked for. std::endl
  // flushes, so a reader on a pipe sees the line at once.
  std::cout << "listening on " << server.URL() << std::endl;

  // Blocks until the first SIGINT or SIGTERM: the single wait is this context's only work, so
  // run() returns once its empty handler has been called. A signal that arrived earlier is
  // delivered here.
  signals_io.run();
  // The stop coroutine runs on the pool, so the pool may be stopped only after it has finished.
  common::runtime::RunSync(pool.Context(0), server.Stop(std::chrono::seconds(2)));
  log->Info("Demo MCP server stopped");
  pool.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(argc, argv);
}
