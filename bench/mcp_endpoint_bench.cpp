// The MCP endpoint under load, measured from a separate client:
//
//   1. `tools/list` latency (p50, p99) through the whole front (filters, token check, session,
//      registry read, list assembly) with 1,000 and 10,000 cached tools, next to the same server
//      answering the same body from a file read once (the cost of moving the bytes alone);
//   2. `tools/call` at 1 and 16 concurrent keep-alive clients, on a free upstream (the demo MCP
//      server answering JSON) and on the official reference server
//      (`@modelcontextprotocol/server-everything`): directly in an open session, through nginx
//      `proxy_pass` (the free upstream; when nginx is installed), and through the proxy in both
//      upstream-session modes (`per_call`: initialize, notifications/initialized and the call,
//      then the session's DELETE off the path; `per_client_session`: the call in the client
//      session's bound upstream session): throughput, p50/p99 and the proxy's CPU per call;
//   3. the resident memory of the serving process before and after 10,000 idle `GET /mcp`
//      event streams are opened;
//   4. the price of the token check: `GET /health` next to the authenticated
//      `GET /v1/user/profile` (no Redis, no upstream) on the same server, with the verified-token
//      cache and without it, 16 keep-alive clients: throughput, p50/p99 and CPU per request.
//
// The front runs in a child process (`mcp_endpoint_bench serve ...`), so that its memory is
// measured alone; Redis (a private redis-server) and the identity-provider stand-in run beside.
//
//   build/bin/mcp_endpoint_bench [requests per size, default 2000] [streams, default 10000]
//                                [seconds per call run, default 5]
//   build/bin/mcp_endpoint_bench calls [seconds per call run, default 5]   (the calls alone)
//   build/bin/mcp_endpoint_bench auth [seconds per run, default 5]         (the token check alone)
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
#include <random>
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
#include "proxy/handler/user_handler.hpp"
#include "proxy/service/registry/cache.hpp"
#include "support/devstack.hpp"
#include "support/http_server_test_client.hpp"
#include "support/mcp_peers.hpp"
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
          const std::string& portFile, const std::string& staticFile,
          proxy::config::UpstreamSessionMode mode, std::size_t tokenCacheSize) {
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
  idp.TokenCacheSize = tokenCacheSize;

  proxy::handler::Handler h;
  h.Logger = logger;
  h.ServerConfig.Host = "127.0.0.1";
  h.ServerConfig.RateLimit.RequestsPerMinute = 1000000;
  h.ServerConfig.RateLimit.BurstSize = 1000000;
  h.AuthConfig.IDP = idp;
  h.AuthProvider = *common::auth::NewAuthProvider(idp);
  h.mcpHandler = std::make_shared<proxy::handler::MCPHandler>(
      logger, sessions, cache, nullptr, service, h.AuthConfig, common::vault::Config{}, nullptr,
      std::make_shared<proxy::service::upstream::UpstreamSessions>(mode, items->MCP(), redis,
                                                                   logger));
  auto auth = common::middleware::DefaultAuthConfig();
  auth.AuthProvider = h.AuthProvider;
  auth.Logger = logger;
  h.transport = std::make_unique<proxy::handler::Transport>(
      logger, h.ServerConfig, common::middleware::AuthMiddleware(auth), h.AuthConfig,
      std::make_shared<proxy::handler::UserHandler>(logger, service, nullptr, cache), h.mcpHandler,
      sessions);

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
// Every answer must be 200 with `expect` in its body.
struct Load {
  double perSecond = 0;
  Percentiles latency;
};
Load Run(std::uint16_t port, const std::vector<std::string>& requests, int seconds,
         std::string_view expect = "\"result\"") {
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
        if (!r || r->status != 200 || r->body.find(expect) == std::string::npos) {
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
      "localhost",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})",
      token, ""));
  auto r = c.Read();
  return r ? std::string(r->headers.Get("Mcp-Session-Id")) : std::string();
}

// Ends the session `session` on the MCP endpoint at `port` (DELETE /mcp).
void EndSession(std::uint16_t port, const std::string& token, const std::string& session) {
  quorvex::testing::RawHttpClient c(port);
  c.Send("DELETE /mcp HTTP/1.1\r\nHost: localhost\r\nmcp-protocol-version: 2025-06-18\r\n" +
         (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
         "Mcp-Session-Id: " + session + "\r\nContent-Length: 0\r\n\r\n");
  c.Read();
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

// A child process serving the front (`serve`), and its port once it listens.
struct Front {
  std::unique_ptr<quorvex::testing::ChildProcess> process;
  std::uint16_t port = 0;
};
Front StartFront(const char* self, const std::string& redisAddr, quorvex::testing::Devstack& stack,
                 const std::string& mode, std::size_t tokenCacheSize = 10000) {
  const std::string dir = quorvex::testing::MakeTempDir();
  Front f;
  f.process =
      std::make_unique<quorvex::testing::ChildProcess>(quorvex::testing::ChildProcess::Options{
          .args = {self, "serve", redisAddr, stack.Issuer(), stack.ClientID(), dir + "/port",
                   dir + "/static.json", mode, std::to_string(tokenCacheSize)}});
  for (int i = 0; i < 500 && f.port == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(dir + "/port");
    in >> f.port;
  }
  if (f.port == 0) {
    std::cerr << "the front did not start: " << f.process->Stderr() << "\n";
    std::exit(1);
  }
  return f;
}

// nginx in front of `upstreamPort` with keep-alive upstream connections, as a gateway that only
// moves bytes; nullopt when nginx is not installed.
struct Nginx {
  std::unique_ptr<quorvex::testing::ChildProcess> process;
  std::uint16_t port = 0;
};
std::optional<Nginx> StartNginx(std::uint16_t upstreamPort) {
  std::string bin;
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(p, X_OK) == 0) bin = p;
  }
  if (bin.empty()) return std::nullopt;
  const std::string dir = quorvex::testing::MakeTempDir();
  Nginx n;
  // A port of its own each run, below the ephemeral range: a worker left over by a run that
  // ended abruptly must not answer for this one.
  std::random_device seed;
  for (int attempt = 0; attempt < 5 && n.port == 0; ++attempt) {
    const std::uint16_t port = static_cast<std::uint16_t>(10000 + seed() % 22000);
    std::ofstream(dir + "/nginx.conf")
        << "worker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
        << "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n"
        << "  upstream mcp { server 127.0.0.1:" << upstreamPort
        << "; keepalive 64; keepalive_requests 100000000; }\n"
        // nginx closes a client connection after 1000 requests by default.
        << "  server {\n    listen 127.0.0.1:" << port
        << ";\n    keepalive_requests 100000000;\n    location / {\n"
        << "      proxy_pass http://mcp;\n      proxy_http_version 1.1;\n"
        << "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n    }\n  }\n}\n";
    n.process =
        std::make_unique<quorvex::testing::ChildProcess>(quorvex::testing::ChildProcess::Options{
            .args = {bin, "-p", dir, "-c", dir + "/nginx.conf"}});
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(20ms);
      quorvex::testing::RawHttpClient probe(port);
      if (probe.Connected()) {
        n.port = port;
        break;
      }
    }
  }
  if (n.port == 0) return std::nullopt;
  return n;
}

// `tools/call` directly, through nginx and through the proxy in both upstream-session modes, on
// the free demo upstream and on the reference server.
void CallTable(const char* self, const std::string& redisAddr, quorvex::testing::Devstack& stack,
               proxy::service::CacheManager& cache,
               std::vector<proxy::model::ServerStartedEvent> servers, common::runtime::IoPool& pool,
               std::uint16_t perCallPort, pid_t perCallPid, int seconds) {
  const std::string token = stack.MintToken({.Subject = "bench", .Groups = {"team"}});
  auto bound = StartFront(self, redisAddr, stack, "per_client_session");
  auto bg = common::Context::Background();

  quorvex::testing::ChildProcess demo({.args = {quorvex::testing::ProgramPath("quorvex-demo-mcp"),
                                                "--port", "0", "--json", "--log-level", "error"}});
  if (!demo.WaitForOutput("listening on", 10s)) {
    std::cerr << "the demo upstream did not start\n";
    std::exit(1);
  }
  auto out = demo.Stdout();
  auto at = out.find("http://");
  std::string demoURL = out.substr(at, out.find_first_of(" \r\n", at) - at);
  std::uint16_t demoPort =
      static_cast<std::uint16_t>(std::stoi(demoURL.substr(demoURL.rfind(':') + 1)));
  quorvex::testing::ReferenceMCPServer everything;
  for (auto [name, url] : {std::pair{"demo", demoURL}, std::pair{"everything", everything.URL()}}) {
    proxy::model::ServerStartedEvent s;
    s.Name = name;
    s.ID = std::string("srv-") + name;
    s.IsAvailable = true;
    s.EndpointURLs = {url};
    servers.push_back(s);
  }
  common::runtime::RunSync(pool.Context(0), cache.CacheServerList(bg, servers));
  {
    proxy::model::Tool echo, everythingEcho;
    echo.Name = "echo";
    echo.ServerName = "demo";
    everythingEcho.Name = "everything_echo";
    everythingEcho.ServerName = "everything";
    common::runtime::RunSync(pool.Context(0), cache.CacheToolList(bg, {echo, everythingEcho}));
  }
  auto nginx = StartNginx(demoPort);
  if (!nginx) std::printf("(nginx is not installed: no proxy_pass rows)\n");

  struct Upstream {
    const char* name;
    std::uint16_t port;
    std::string directCall, proxiedCall;
  } upstreams[] = {
      {"demo", demoPort,
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"bench"}}})",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":"bench"}}})"},
      // The proxy resolves the reference server's echo by a name of its own in the tool list,
      // then forwards the call as the client wrote it.
      {"reference", static_cast<std::uint16_t>(everything.Port()),
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"message":"bench"}}})",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"everything_echo","arguments":{"message":"bench"}}})"},
  };
  std::printf("\ntools/call, %d s per run, keep-alive clients\n", seconds);
  std::printf("%10s  %7s  %22s  %10s  %8s  %8s  %9s  %12s\n", "upstream", "clients", "path",
              "calls/s", "p50 us", "p99 us", "x direct", "CPU us/call");
  // Every session the runs open, ended at the end, after which the reference server should keep
  // none of those the proxy opened for its calls.
  std::vector<std::pair<std::uint16_t, std::string>> directSessions, proxySessions;
  double referenceCalls = 0;
  for (const auto& u : upstreams) {
    for (std::size_t clients : {std::size_t{1}, std::size_t{16}}) {
      std::vector<std::string> direct, viaNginx, perCall, perClient;
      for (std::size_t i = 0; i < clients; ++i) {
        const std::string upstreamSession = OpenSession(u.port, "");
        const std::string perCallSession = OpenSession(perCallPort, token);
        const std::string boundSession = OpenSession(bound.port, token);
        directSessions.emplace_back(u.port, upstreamSession);
        proxySessions.emplace_back(perCallPort, perCallSession);
        proxySessions.emplace_back(bound.port, boundSession);
        direct.push_back(PostBytes("upstream", u.directCall, "", upstreamSession));
        viaNginx.push_back(PostBytes("upstream", u.directCall, "", upstreamSession));
        perCall.push_back(PostBytes("localhost", u.proxiedCall, token, perCallSession));
        perClient.push_back(PostBytes("localhost", u.proxiedCall, token, boundSession));
      }
      auto d = Run(u.port, direct, seconds);
      auto row = [&](const char* path, const Load& l, double cpu) {
        std::printf("%10s  %7zu  %22s  %10.0f  %8.0f  %8.0f  %9.2f", u.name, clients, path,
                    l.perSecond, l.latency.p50, l.latency.p99, l.perSecond / d.perSecond);
        if (cpu > 0) std::printf("  %12.0f", cpu);
        std::printf("\n");
      };
      row("direct", d, 0);
      if (nginx && std::string(u.name) == "demo") {
        auto n = Run(nginx->port, viaNginx, seconds);
        row("nginx proxy_pass", n, 0);
      }
      for (auto [path, port, pid, requests] :
           {std::tuple{"proxy per_call", perCallPort, perCallPid, &perCall},
            std::tuple{"proxy per_client_session", bound.port, bound.process->pid(), &perClient}}) {
        const double cpuBefore = CPUMicros(pid);
        auto p = Run(port, *requests, seconds);
        row(path, p, (CPUMicros(pid) - cpuBefore) / (p.perSecond * seconds));
        if (std::string(u.name) == "reference") referenceCalls += p.perSecond * seconds;
      }
    }
  }
  for (const auto& [port, session] : proxySessions) EndSession(port, token, session);
  for (const auto& [port, session] : directSessions) EndSession(port, "", session);
  // The upstream ends go out off the path: give them a moment.
  std::this_thread::sleep_for(2s);
  std::printf(
      "\nreference server: %.0f calls through the proxy, %d sessions open after every "
      "client ended its own\n",
      referenceCalls, everything.OpenSessions());
  if (nginx) {
    nginx->process->Signal(SIGQUIT);
    nginx->process->Wait(5s);
  }
  demo.Signal(SIGTERM);
  demo.Wait(5s);
  bound.process->Signal(SIGTERM);
  bound.process->Wait(5s);
}

// `GET /health` and the authenticated `GET /v1/user/profile` on one front, and the profile on a
// front that verifies every token in full.
void AuthTable(const char* self, const std::string& redisAddr, quorvex::testing::Devstack& stack,
               std::uint16_t port, pid_t pid, int seconds) {
  const std::string token = stack.MintToken({.Subject = "bench", .Groups = {"team"}});
  auto uncached = StartFront(self, redisAddr, stack, "per_call", 0);
  constexpr std::size_t kClients = 16;
  const std::vector<std::string> health(kClients,
                                        "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::vector<std::string> profile(
      kClients, "GET /v1/user/profile HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
                    token + "\r\n\r\n");
  std::printf("\nthe token check, %d s per run, %zu keep-alive clients\n", seconds, kClients);
  std::printf("%36s  %10s  %8s  %8s  %9s  %12s\n", "path", "req/s", "p50 us", "p99 us", "x health",
              "CPU us/req");
  double healthRate = 0;
  for (auto [name, runPort, runPid, requests, expect] :
       {std::tuple{"GET /health", port, pid, &health, "OK"},
        std::tuple{"GET /v1/user/profile", port, pid, &profile, "bench"},
        std::tuple{"GET /v1/user/profile, no token cache", uncached.port, uncached.process->pid(),
                   &profile, "bench"}}) {
    const double cpuBefore = CPUMicros(runPid);
    auto l = Run(runPort, *requests, seconds, expect);
    if (healthRate == 0) healthRate = l.perSecond;
    std::printf("%36s  %10.0f  %8.0f  %8.0f  %9.2f  %12.1f\n", name, l.perSecond, l.latency.p50,
                l.latency.p99, l.perSecond / healthRate,
                (CPUMicros(runPid) - cpuBefore) / (l.perSecond * seconds));
  }
  uncached.process->Signal(SIGTERM);
  uncached.process->Wait(5s);
}

// What runs: the list table (with `requests` > 0), the call table, the token check table, and
// the idle streams (with `streams` > 0).
struct Tables {
  bool calls = true, auth = true;
};

int Drive(const char* self, int requests, int streams, int seconds, Tables tables = {}) {
  RaiseOpenFileLimit();
  common::redis::testing::PrivateRedis redisServer;
  quorvex::testing::Devstack stack;
  const std::string token = stack.MintToken({.Subject = "bench", .Groups = {"team"}});
  const std::string dir = quorvex::testing::MakeTempDir();

  quorvex::testing::ChildProcess child(
      {.args = {self, "serve", redisServer.Address(), stack.Issuer(), stack.ClientID(),
                dir + "/port", dir + "/static.json", "per_call", "10000"}});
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
    return "POST /mcp HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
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

  if (requests > 0) {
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
        c.Send("POST /static/load HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
        c.Read();
      }
      auto mcp = Measure(port, list, requests);
      auto file = Measure(port, "GET /static HTTP/1.1\r\nHost: localhost\r\n\r\n", requests);
      std::printf("%8d  %10.0f  %10.0f  %10.0f  %10.0f  %10.0f\n", n, body.size() / 1024.0, mcp.p50,
                  mcp.p99, file.p50, file.p99);
    }
  }

  if (tables.calls) {
    CallTable(self, redisServer.Address(), stack, *cache, servers, pool, port, child.pid(),
              seconds);
  }
  if (tables.auth) AuthTable(self, redisServer.Address(), stack, port, child.pid(), seconds);

  // ---- Idle event streams ----
  if (streams == 0) {
    redis->Close();
    pool.Stop();
    child.Signal(SIGTERM);
    child.Wait(5s);
    return 0;
  }
  // The heap in use, asked of the serving process itself: unlike its RSS it does not count
  // memory freed earlier (by the list runs) and kept by the allocator for reuse.
  auto heap = [&] {
    quorvex::testing::RawHttpClient c(port);
    c.Send("GET /heap HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto r = c.Read();
    return r ? std::stol(r->body) : 0L;
  };
  const long heapBefore = heap();
  const long before = RSSKiB(child.pid());
  std::vector<std::unique_ptr<quorvex::testing::RawHttpClient>> open;
  open.reserve(static_cast<std::size_t>(streams));
  const std::string get =
      "GET /mcp HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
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
  if (argc >= 9 && std::string(argv[1]) == "serve") {
    return Serve(argv[2], argv[3], argv[4], argv[5], argv[6],
                 std::string(argv[7]) == "per_client_session"
                     ? proxy::config::UpstreamSessionMode::PerClientSession
                     : proxy::config::UpstreamSessionMode::PerCall,
                 std::stoul(argv[8]));
  }
  if (argc >= 2 && std::string(argv[1]) == "calls") {
    return Drive(argv[0], 0, 0, argc > 2 ? std::stoi(argv[2]) : 5, {.calls = true, .auth = false});
  }
  if (argc >= 2 && std::string(argv[1]) == "auth") {
    return Drive(argv[0], 0, 0, argc > 2 ? std::stoi(argv[2]) : 5, {.calls = false, .auth = true});
  }
  int requests = argc > 1 ? std::stoi(argv[1]) : 2000;
  int streams = argc > 2 ? std::stoi(argv[2]) : 10000;
  int seconds = argc > 3 ? std::stoi(argv[3]) : 5;
  return Drive(argv[0], requests, streams, seconds);
}
