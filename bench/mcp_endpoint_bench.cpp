// The MCP endpoint under load, measured from a separate client:
//
//   1. `tools/list` latency (p50, p99) through the whole front (filters, token check, session,
//      registry read, list assembly) with 1,000 and 10,000 cached tools, next to the same server
//      answering the same body from a file read once (the cost of moving the bytes alone);
//   2. `tools/call` through the proxy to a demo upstream next to calling the upstream directly,
//      at 1 and 16 concurrent keep-alive clients: throughput and p50/p99 (a direct call is one
//      round trip in an open session; through the proxy each call opens a fresh upstream
//      session: initialize, notifications/initialized, the call);
//   3. the resident memory of the serving process before and after 10,000 idle `GET /mcp`
//      event streams are opened.
//
// The front runs in a child process (`mcp_endpoint_bench serve ...`), so that its memory is
// measured alone; Redis (a private redis-server) and the identity-provider stand-in run beside.
//
//   build/bin/mcp_endpoint_bench [requests per size, default 2000] [streams, default 10000]
//                                [seconds per call run, default 5]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/auth/http_key_set_fetcher.hpp"
#include "common/json/json.hpp"
#include "common/middleware/auth.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/runtime/signals.hpp"
#include "proxy/handler/server.hpp"
#include "proxy/service/cache.hpp"
#include "support/devstack.hpp"
#include "support/http_server_test_client.hpp"
#include "support/private_redis.hpp"
#include "support/process.hpp"

namespace {

using namespace quorvex;
using namespace std::chrono_literals;
namespace asio = boost::asio;

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// CPU time (user and system) the process has used so far, in microseconds.
double CPUMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return double(utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

long RSSKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// ---- The serving process ----

int Serve(const std::string& redisAddr, const std::string& issuer, const std::string& clientID,
          const std::string& portFile, const std::string& staticFile) {
  RaiseOpenFileLimit();
  common::runtime::IoPool pool;
  pool.Start();
  auto logger = common::logger::Logger::Nop();

  common::redis::RedisConfig rc;
  rc.Address = redisAddr;
  auto redis = *common::redis::Client::New(rc);
  auto cache = proxy::service::NewCacheManager(redis, logger);
  auto items = std::make_shared<proxy::service::ItemManager>(cache, logger);
  auto sessions = std::make_shared<proxy::service::SessionManager>(redis, logger, 1h);
  auto service =
      std::make_shared<proxy::service::ProxyService>(cache, items, logger, nullptr, nullptr);

  common::auth::IDP idp;
  idp.Name = "bench";
  idp.Issuer = issuer;
  idp.Audience = {clientID};
  idp.CacheTTL = 1h;

  proxy::handler::Handler h;
  h.Logger = logger;
  h.ServerConfig.Host = "127.0.0.1";
  h.ServerConfig.RateLimit.RequestsPerMinute = 1000000;
  h.ServerConfig.RateLimit.BurstSize = 1000000;
  h.AuthConfig.IDP = idp;
  h.AuthProvider = *common::auth::NewAuthProvider(idp);
  h.mcpHandler = std::make_shared<proxy::handler::MCPHandler>(
      logger, sessions, cache, nullptr, service, items, h.AuthConfig, common::vault::Config{},
      nullptr,
      std::make_shared<proxy::service::upstream::UpstreamSessions>(
          proxy::config::UpstreamSessionMode::PerCall, items->MCP(), nullptr, logger));
  auto auth = common::middleware::DefaultAuthConfig();
  auth.AuthProvider = h.AuthProvider;
  auth.Logger = logger;
  h.transport = std::make_unique<proxy::handler::Transport>(
      logger, h.ServerConfig, common::middleware::AuthMiddleware(auth), h.AuthConfig, nullptr,
      h.mcpHandler, sessions);

  std::string staticBody;
  common::http::Router router;
  h.SetupRouter(router);
  router.GET("/static", [&](common::http::RequestContext& c) -> asio::awaitable<void> {
    c.Data(200, "application/json", staticBody);
    co_return;
  });
  router.GET("/heap", [](common::http::RequestContext& c) -> asio::awaitable<void> {
    auto m = mallinfo2();
    c.String(200, std::to_string(m.uordblks + m.hblkhd));
    co_return;
  });
  router.POST("/static/load", [&](common::http::RequestContext& c) -> asio::awaitable<void> {
    std::ifstream in(staticFile, std::ios::binary);
    staticBody.assign(std::istreambuf_iterator<char>(in), {});
    c.String(200, std::to_string(staticBody.size()));
    co_return;
  });
  common::http::ServerOptions so;
  so.Addr = "127.0.0.1:0";
  common::http::Server server(pool, router, so, logger);
  auto listened = common::runtime::RunSync(pool.Context(0), server.Listen());
  if (listened) {
    std::cerr << "listen: " << listened.Message() << "\n";
    return 1;
  }
  common::runtime::Spawn(
      pool.Context(0).get_executor(),
      [](common::http::Server* s) -> asio::awaitable<void> { (void)co_await s->Serve(); }(&server));
  std::ofstream(portFile) << server.Port();
  common::runtime::CatchTerminationSignals();
  common::runtime::WaitForTerminationSignal();
  _exit(0);
}

// ---- The driver ----

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles Measure(std::uint16_t port, const std::string& request, int n) {
  quorvex::testing::RawHttpClient c(port);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n + n / 10; ++i) {
    auto start = std::chrono::steady_clock::now();
    c.Send(request);
    auto r = c.Read(std::chrono::milliseconds(10000));
    auto took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start);
    if (!r || r->status != 200) {
      std::cerr << "request failed\n";
      std::exit(1);
    }
    if (i >= n / 10) us.push_back(took.count());  // the first tenth warms up
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// Keep-alive clients on `threads` threads sending `request` for `seconds`; the latencies of all.
struct Load {
  double perSecond = 0;
  Percentiles latency;
};
Load Run(std::uint16_t port, const std::vector<std::string>& requests, int seconds) {
  std::vector<std::vector<double>> us(requests.size());
  std::atomic<bool> failed{false};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < requests.size(); ++t) {
    threads.emplace_back([&, t] {
      quorvex::testing::RawHttpClient c(port);
      while (std::chrono::steady_clock::now() < end) {
        auto start = std::chrono::steady_clock::now();
        if (!c.Send(requests[t])) {
          failed = true;
          return;
        }
        auto r = c.Read(std::chrono::milliseconds(30000));
        if (!r || r->status != 200 || r->body.find("\"result\"") == std::string::npos) {
          if (!failed.exchange(true)) std::cerr << "call failed: " << (r ? r->body : "") << "\n";
          return;
        }
        us[t].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
      }
    });
  }
  for (auto& th : threads) th.join();
  if (failed) std::exit(1);
  std::vector<double> all;
  for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return {double(all.size()) / seconds, {all[all.size() / 2], all[all.size() * 99 / 100]}};
}

std::string PostBytes(const std::string& host, const std::string& body, const std::string& token,
                      const std::string& session) {
  return "POST /mcp HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
         "mcp-protocol-version: 2025-06-18\r\n" +
         (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
         (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Opens a session on the MCP endpoint at `port` and returns its id.
std::string OpenSession(std::uint16_t port, const std::string& token) {
  quorvex::testing::RawHttpClient c(port);
  c.Send(PostBytes(
      "bench",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
      token, ""));
  auto r = c.Read();
  return r ? std::string(r->headers.Get("Mcp-Session-Id")) : std::string();
}

std::vector<proxy::model::Tool> Tools(int n) {
  std::vector<proxy::model::Tool> tools;
  for (int i = 0; i < n; ++i) {
    proxy::model::Tool t;
    t.Name = "tool_" + std::to_string(i);
    t.Description = "Tool number " + std::to_string(i) +
                    " of a benchmark server, with a "
                    "description of ordinary length for a real tool.";
    t.InputSchema = *common::json::ParseGeneric(
        R"({"type":"object","properties":{"query":{"type":"string","description":"What to look for"},)"
        R"("limit":{"type":"integer","minimum":1,"maximum":100}},"required":["query"]})");
    t.ServerName = "server_" + std::to_string(i % 20);
    tools.push_back(std::move(t));
  }
  return tools;
}

int Drive(const char* self, int requests, int streams, int seconds) {
  RaiseOpenFileLimit();
  common::redis::testing::PrivateRedis redisServer;
  quorvex::testing::Devstack stack;
  const std::string token = stack.MintToken({.Subject = "bench", .Groups = {"team"}});
  const std::string dir = quorvex::testing::MakeTempDir();

  quorvex::testing::ChildProcess child(
      {.args = {self, "serve", redisServer.Address(), stack.Issuer(), stack.ClientID(),
                dir + "/port", dir + "/static.json"}});
  std::uint16_t port = 0;
  for (int i = 0; i < 500 && port == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(dir + "/port");
    in >> port;
  }
  if (port == 0) {
    std::cerr << "the front did not start: " << child.Stderr() << "\n";
    return 1;
  }

  common::runtime::IoPool pool(1);
  pool.Start();
  common::redis::RedisConfig rc;
  rc.Address = redisServer.Address();
  auto redis = *common::redis::Client::New(rc);
  auto cache = proxy::service::NewCacheManager(redis, common::logger::Logger::Nop());
  auto bg = common::Context::Background();
  std::vector<proxy::model::ServerStartedEvent> servers;
  for (int i = 0; i < 20; ++i) {
    proxy::model::ServerStartedEvent s;
    s.Name = "server_" + std::to_string(i);
    s.ID = "srv-" + std::to_string(i);
    s.IsAvailable = true;
    s.EndpointURLs = {"http://127.0.0.1:9/mcp"};
    servers.push_back(s);
  }
  common::runtime::RunSync(pool.Context(0), cache->CacheServerList(bg, servers));

  auto post = [&](const std::string& body, const std::string& session) {
    return "POST /mcp HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
           "Accept: application/json, text/event-stream\r\nAuthorization: Bearer " +
           token + "\r\n" + (session.empty() ? "" : "Mcp-Session-Id: " + session + "\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  std::string session;
  {
    quorvex::testing::RawHttpClient c(port);
    c.Send(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", ""));
    session = std::string(c.Read()->headers.Get("Mcp-Session-Id"));
  }
  const std::string list = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", session);

  std::printf("tools/list through the endpoint, %d requests each, one keep-alive client\n",
              requests);
  std::printf("%8s  %10s  %10s  %10s  %10s  %10s\n", "tools", "body KiB", "p50 us", "p99 us",
              "static p50", "static p99");
  for (int n : {1000, 10000}) {
    common::runtime::RunSync(pool.Context(0), cache->CacheToolList(bg, Tools(n)));
    // The same answer body, served from a file by the same server.
    std::string body;
    {
      quorvex::testing::RawHttpClient c(port);
      c.Send(list);
      body = c.Read()->body;
    }
    std::ofstream(dir + "/static.json", std::ios::binary) << body;
    {
      quorvex::testing::RawHttpClient c(port);
      c.Send("POST /static/load HTTP/1.1\r\nHost: bench\r\nContent-Length: 0\r\n\r\n");
      c.Read();
    }
    auto mcp = Measure(port, list, requests);
    auto file = Measure(port, "GET /static HTTP/1.1\r\nHost: bench\r\n\r\n", requests);
    std::printf("%8d  %10.0f  %10.0f  %10.0f  %10.0f  %10.0f\n", n, body.size() / 1024.0, mcp.p50,
                mcp.p99, file.p50, file.p99);
  }

  // ---- tools/call: through the proxy and direct ----
  quorvex::testing::ChildProcess demo({.args = {quorvex::testing::ProgramPath("quorvex-demo-mcp"),
                                                "--port", "0", "--json", "--log-level", "error"}});
  if (!demo.WaitForOutput("listening on", 10s)) {
    std::cerr << "the demo upstream did not start\n";
    return 1;
  }
  auto out = demo.Stdout();
  auto at = out.find("http://");
  std::string demoURL = out.substr(at, out.find_first_of(" \r\n", at) - at);
  std::uint16_t demoPort =
      static_cast<std::uint16_t>(std::stoi(demoURL.substr(demoURL.rfind(':') + 1)));
  {
    proxy::model::ServerStartedEvent s;
    s.Name = "demo";
    s.ID = "srv-demo";
    s.IsAvailable = true;
    s.EndpointURLs = {demoURL};
    servers.push_back(s);
    common::runtime::RunSync(pool.Context(0), cache->CacheServerList(bg, servers));
    proxy::model::Tool echo;
    echo.Name = "echo";
    echo.ServerName = "demo";
    common::runtime::RunSync(pool.Context(0), cache->CacheToolList(bg, {echo}));
  }
  const std::string call =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"bench"}}})";
  std::printf("\ntools/call echo, %d s per run, keep-alive clients\n", seconds);
  std::printf("%8s  %8s  %12s  %10s  %10s\n", "clients", "path", "calls/s", "p50 us", "p99 us");
  for (std::size_t clients : {std::size_t{1}, std::size_t{16}}) {
    std::vector<std::string> direct, proxied;
    for (std::size_t i = 0; i < clients; ++i) {
      direct.push_back(PostBytes("demo", call, "", OpenSession(demoPort, "")));
      proxied.push_back(PostBytes("bench", call, token, OpenSession(port, token)));
    }
    auto d = Run(demoPort, direct, seconds);
    const double cpuBefore = CPUMicros(child.pid());
    auto p = Run(port, proxied, seconds);
    const double cpuPerCall = (CPUMicros(child.pid()) - cpuBefore) / (p.perSecond * seconds);
    std::printf("%8zu  %8s  %12.0f  %10.0f  %10.0f\n", clients, "direct", d.perSecond,
                d.latency.p50, d.latency.p99);
    std::printf(
        "%8zu  %8s  %12.0f  %10.0f  %10.0f   (%.0f%% of direct; p50 %+.0f us over two "
        "direct calls, %+.0f us over three; proxy CPU %.0f us per call)\n",
        clients, "proxy", p.perSecond, p.latency.p50, p.latency.p99,
        100.0 * p.perSecond / d.perSecond, p.latency.p50 - 2 * d.latency.p50,
        p.latency.p50 - 3 * d.latency.p50, cpuPerCall);
  }
  demo.Signal(SIGTERM);
  demo.Wait(5s);

  // ---- Idle event streams ----
  // The heap in use, asked of the serving process itself: unlike its RSS it does not count
  // memory freed earlier (by the list runs) and kept by the allocator for reuse.
  auto heap = [&] {
    quorvex::testing::RawHttpClient c(port);
    c.Send("GET /heap HTTP/1.1\r\nHost: bench\r\n\r\n");
    auto r = c.Read();
    return r ? std::stol(r->body) : 0L;
  };
  const long heapBefore = heap();
  const long before = RSSKiB(child.pid());
  std::vector<std::unique_ptr<quorvex::testing::RawHttpClient>> open;
  open.reserve(static_cast<std::size_t>(streams));
  const std::string get =
      "GET /mcp HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n"
      "Authorization: Bearer " +
      token + "\r\n\r\n";
  for (int i = 0; i < streams; ++i) {
    auto c = std::make_unique<quorvex::testing::RawHttpClient>(port);
    if (!c->Connected() || !c->Send(get) || !c->ReadHead()) {
      std::cerr << "stream " << i << " failed to open\n";
      break;
    }
    open.push_back(std::move(c));
  }
  std::this_thread::sleep_for(1s);
  const long after = RSSKiB(child.pid());
  const long heapAfter = heap();
  std::printf(
      "\nidle GET /mcp streams: %zu open; serving process RSS %.1f MiB before, %.1f MiB "
      "after: %.1f KiB per stream; heap in use %.1f KiB per stream\n",
      open.size(), before / 1024.0, after / 1024.0,
      open.empty() ? 0.0 : double(after - before) / double(open.size()),
      open.empty() ? 0.0 : double(heapAfter - heapBefore) / 1024.0 / double(open.size()));
  open.clear();
  redis->Close();
  pool.Stop();
  child.Signal(SIGTERM);
  child.Wait(5s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::string(argv[1]) == "serve") {
    return Serve(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  int requests = argc > 1 ? std::stoi(argv[1]) : 2000;
  int streams = argc > 2 ? std::stoi(argv[2]) : 10000;
  int seconds = argc > 3 ? std::stoi(argv[3]) : 5;
  return Drive(argv[0], requests, streams, seconds);
}
