// HTTP server benchmarks.
//
//   http_server_bench --serve 127.0.0.1:18080 [--threads 2]
//       serves GET /health ("OK") and POST /echo (the JSON body parsed and written back) until
//       SIGINT or SIGTERM; bench/http_load.sh drives it with wrk beside nginx.
//   http_server_bench [google benchmark flags]
//       in-process measures: route dispatch through the router, and the memory that each idle
//       open stream costs the server (bytes_per_stream).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/json/json.hpp"
#include "common/runtime/io_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace http = quorvex::common::http;
namespace runtime = quorvex::common::runtime;
using quorvex::common::Context;

void LoadRoutes(http::Router& r) {
  r.GET("/health", [](http::RequestContext& c) -> asio::awaitable<void> {
    c.String(200, "OK");
    co_return;
  });
  r.POST("/echo", [](http::RequestContext& c) -> asio::awaitable<void> {
    auto v = quorvex::common::json::Parse(c.Request().body);
    if (!v.ok()) {
      c.JSON(400, {{"success", false}, {"error", "invalid JSON"}});
      co_return;
    }
    c.JSON(200, *v);
  });
}

int Serve(const std::string& addr, std::size_t threads) {
  http::SetMode(http::Mode::Release);
  runtime::IoPool pool(threads);
  http::Router router;
  LoadRoutes(router);
  http::ServerOptions options;
  options.Addr = addr;
  http::Server server(pool, router, options);
  pool.Start();
  if (auto err = runtime::RunSync(pool.Context(0), server.Listen())) {
    std::fprintf(stderr, "listen failed: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.Address().c_str());
  std::fflush(stdout);
  auto served = asio::co_spawn(pool.Context(0), server.Serve(), asio::use_future);
  asio::io_context signals_io;
  asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  signals.async_wait([](auto, int) {});
  signals_io.run();
  runtime::RunSync(pool.Context(0),
                   server.Stop(Context::Background().WithTimeout(std::chrono::seconds(2))));
  served.wait();
  pool.Stop();
  return 0;
}

void ProxyTable(http::Router& r, http::HandlerFunc h) {
  for (const char* p :
       {"/health", "/swagger/*any", "/.well-known/oauth-protected-resource",
        "/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-authorization-server",
        "/.well-known/oauth-authorization-server/mcp"}) {
    r.GET(p, h);
  }
  r.POST("/client-registration", h);
  r.POST("/mcp", h);
  r.GET("/mcp", h);
  auto user = r.Group("/v1/user");
  for (const char* p : {"/profile", "/tools", "/prompts", "/resources", "/servers",
                        "/secrets/:serverId", "/servers/:serverId/adapters"}) {
    user.GET(p, h);
  }
  user.POST("/secrets/:serverId", h);
  user.PUT("/servers/:serverId/enabled", h);
  user.POST("/servers/:serverId/adapters", h);
}

// Router dispatch of one request through six pass-through filters, as the proxy's chain has.
void BM_RouterDispatch(benchmark::State& state, std::string method, std::string path) {
  http::SetMode(http::Mode::Release);
  http::Router router;
  for (int i = 0; i < 6; ++i) {
    router.Use([](http::RequestContext& c) -> asio::awaitable<void> { co_await c.Next(); });
  }
  ProxyTable(router, [](http::RequestContext& c) -> asio::awaitable<void> {
    c.String(200, "OK");
    co_return;
  });
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          http::Request req;
          req.method = method;
          req.path = path;
          http::RequestContext c(std::move(req));
          co_await router.ServeHTTP(c);
          benchmark::DoNotOptimize(c.Status());
        }
      },
      asio::detached);
  io.run();
}
BENCHMARK_CAPTURE(BM_RouterDispatch, static, "GET", "/health");
BENCHMARK_CAPTURE(BM_RouterDispatch, param, "PUT", "/v1/user/servers/srv-123/enabled");
BENCHMARK_CAPTURE(BM_RouterDispatch, not_found, "GET", "/v1/user/unknown");

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int ConnectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the end of the answer head and the first chunk ("connected").
bool ReadStreamStart(int fd) {
  std::string got;
  char buf[1024];
  while (got.find("connected") == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 5000) <= 0) return false;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Server memory per idle open stream: N clients each hold a streamed answer whose handler waits
// between heartbeats, as the GET /mcp event stream does.
void BM_IdleStreamMemory(benchmark::State& state) {
  const auto streams = static_cast<int>(state.range(0));
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  http::SetMode(http::Mode::Release);
  runtime::IoPool pool(1);
  http::Router router;
  router.GET("/events", [](http::RequestContext& c) -> asio::awaitable<void> {
    c.Header("Content-Type", "text/event-stream");
    c.Header("Cache-Control", "no-cache");
    c.Header("Connection", "keep-alive");
    c.Header("X-Accel-Buffering", "no");
    if (co_await c.Write(": connected\n\n")) co_return;
    while (!co_await runtime::SleepFor(c.Context(), std::chrono::seconds(5))) {
      if (co_await c.Write("data: {\"jsonrpc\":\"2.0\"}\n\n")) co_return;
    }
  });
  http::ServerOptions options;
  options.Addr = "127.0.0.1:0";
  http::Server server(pool, router, options);
  pool.Start();
  if (auto err = runtime::RunSync(pool.Context(0), server.Listen())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  asio::co_spawn(pool.Context(0), server.Serve(), asio::detached);

  const std::string request =
      "GET /events HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n"
      "Authorization: Bearer eyJhbGciOiJSUzI1NiJ9.payload.signature\r\n"
      "Mcp-Session-Id: 4f1c2a9e-5d3b-4c7a-9e2f-1a2b3c4d5e6f\r\n\r\n";
  std::vector<int> fds;
  auto open = [&](int count) {
    for (int i = 0; i < count; ++i) {
      int fd = ConnectLoopback(server.Port());
      if (fd < 0) return false;
      fds.push_back(fd);
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0 || !ReadStreamStart(fd)) {
        return false;
      }
    }
    return true;
  };
  double per_stream = 0;
  for (auto _ : state) {
    // A first batch settles the allocator and the I/O thread before measuring.
    if (!open(200)) {
      state.SkipWithError("could not open a stream");
      break;
    }
    long before = ResidentBytes();
    if (!open(streams)) {
      state.SkipWithError("could not open a stream");
      break;
    }
    per_stream = static_cast<double>(ResidentBytes() - before) / streams;
  }
  state.counters["bytes_per_stream"] = per_stream;
  runtime::RunSync(pool.Context(0),
                   server.Stop(Context::Background().WithTimeout(std::chrono::milliseconds(200))));
  for (int fd : fds) ::close(fd);
  pool.Stop();
}
BENCHMARK(BM_IdleStreamMemory)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string serve;
  std::size_t threads = 2;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serve") == 0 && i + 1 < argc) {
      serve = argv[++i];
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = static_cast<std::size_t>(std::stoul(argv[++i]));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!serve.empty()) return Serve(serve, threads);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
