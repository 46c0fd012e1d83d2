// The HTTP front under abuse: valid traffic alone, then the same valid traffic beside a flood of
// bad tokens, random paths and slow clients, side by side in one run, on loopback only.
//
//   front_abuse_bench [--seconds 12] [--valid 8] [--flood 8] [--slow 600]
//
// In process: the proxy's global chain and server with their production settings (log to a
// file through the logger's writer thread, metrics, rate limiter, authentication against a
// key-set stand-in), a protected route as the MCP endpoint will be, and the load. Each phase
// lasts --seconds; the flood has --flood connections per kind (forged key IDs, malformed tokens,
// random paths) and --slow slow clients (header trickled byte by byte, body trickled, idle).
// The rate limiter is set wide open, so that the flood reaches authentication and routing as it
// would from many addresses.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/auth/http_key_set_fetcher.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/middleware/auth.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/telemetry/service.hpp"
#include "proxy/handler/server.hpp"
#include "support/http_server_test_server.hpp"
#include "support/jwt_mint.hpp"
#include "support/test_env.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = quorvex::common::http;
namespace runtime = quorvex::common::runtime;
namespace lg = quorvex::common::logger;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using quorvex::common::Context;

// Load settings from the command line; main clamps each value it parses. The lower bound of 1 on
// seconds also keeps the per-second divisions in Run away from zero.
struct Options {
  int seconds = 12;
  int valid = 8;
  int flood = 8;
  int slow = 600;
};

// What one phase saw.
struct Tally {
  // The valid clients report from one thread and the flood from another. Run reads the fields
  // without the lock, but only after both have finished.
  std::mutex mu;
  // Latencies of requests answered with 200; failed ones are left out, so they do not shift the
  // percentiles.
  std::vector<double> valid_ms;
  std::uint64_t valid_failed = 0;
  // Answers per HTTP status. Requests and connection attempts that brought no answer are counted
  // in flood_dropped instead.
  std::map<int, std::uint64_t> flood_status;
  std::uint64_t flood_dropped = 0;
  std::uint64_t slow_cut = 0;

  void Valid(double ms, bool ok) {
    std::lock_guard lock(mu);
    if (ok) {
      valid_ms.push_back(ms);
    } else {
      ++valid_failed;
    }
  }
  void Flood(int status) {
    std::lock_guard lock(mu);
    if (status == 0) {
      ++flood_dropped;
    } else {
      ++flood_status[status];
    }
  }
  void SlowCut() {
    std::lock_guard lock(mu);
    ++slow_cut;
  }
};

// Builds a request without a body. An empty `authorization` leaves the header out, and with no
// Connection header HTTP/1.1 keeps the connection open for the next request.
std::string Get(const std::string& target, const std::string& authorization) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: bench\r\nUser-Agent: abuse-bench/1\r\n";
  if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
  return req + "\r\n";
}

// Keep-alive requests produced by `next` until `until`; each answer's status and latency go to
// `done`. A connection that fails is opened again.
asio::awaitable<void> Requester(tcp::endpoint server, Clock::time_point until,
                                std::function<std::string()> next,
                                std::function<void(int status, double ms)> done) {
  auto ex = co_await asio::this_coro::executor;
  // The outer loop runs once per connection, the inner one once per request. The deadline is
  // tested only between requests, so one already under way is finished and still reported after
  // `until`.
  while (Clock::now() < until) {
    tcp::socket socket(ex);
    error_code ec;
    co_await socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Status 0 stands for "no answer": Tally::Flood books it as dropped, and for valid traffic
      // it counts as failed because it is not 200.
      done(0, 0);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    // Belongs to the connection, not to the request: bytes read past the end of one answer stay
    // here for the next read.
    beast::flat_buffer buffer;
    while (Clock::now() < until) {
      auto request = next();
      auto start = Clock::now();
      co_await asio::async_write(socket, asio::buffer(request),
                                 asio::redirect_error(asio::use_awaitable, ec));
      bhttp::response<bhttp::string_body> answer;
      // A failed write skips the read and falls through to the common error branch, so each
      // request is reported exactly once.
      if (!ec) {
        co_await bhttp::async_read(socket, buffer, answer,
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (ec) {
        done(0, ms);
        break;
      }
      done(static_cast<int>(answer.result_int()), ms);
      // The server asked to close, which is no failure; the outer loop connects again.
      if (!answer.keep_alive()) break;
    }
  }
}

// A slow client: connects, then sends `prefix` and one byte of `trickle` per second (nothing for
// an idle one) until the server closes it (counted) or the phase ends.
asio::awaitable<void> SlowClient(tcp::endpoint server, Clock::time_point until, std::string prefix,
                                 std::string trickle, Tally& tally) {
  auto ex = co_await asio::this_coro::executor;
  while (Clock::now() < until) {
    tcp::socket socket(ex);
    error_code ec;
    co_await socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    // Unlike Requester, a slow client that cannot connect gives up for the rest of the phase and
    // is not counted as cut.
    if (ec) co_return;
    if (!prefix.empty()) {
      co_await asio::async_write(socket, asio::buffer(prefix),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    // A read that ends when the server gives up on the client.
    bool cut = false;
    char scratch[512];
    // Started without co_await, so that it waits beside the trickle below. It completes on the end
    // of the stream, on an error or on the first bytes of an answer, and each of these counts as a
    // cut. Its handler writes to this coroutine's frame; both run on the one thread that drives
    // the context, so a plain bool is enough.
    socket.async_read_some(asio::buffer(scratch), [&cut](error_code, std::size_t) { cut = true; });
    asio::steady_timer tick(ex);
    // Wakes once a second, so a cut is noticed up to a second late. A failed write ends the loop
    // through `ec`, even when the pending read has not reported yet.
    for (std::size_t i = 0; !ec && !cut && Clock::now() < until; ++i) {
      tick.expires_after(std::chrono::seconds(1));
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (cut || trickle.empty()) continue;
      // Sends a single byte, starting again at the front of `trickle` when it is used up.
      co_await asio::async_write(socket, asio::buffer(&trickle[i % trickle.size()], 1),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    // Tested before the close, because closing completes the pending read and would set `cut` for
    // a client that merely reached the end of the phase. The outer loop then reconnects, so one
    // client can be counted more than once.
    if (cut || ec) tally.SlowCut();
    socket.close(ec);
    // Let the pending read finish before the socket goes.
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Sorts a copy, so the caller's order stays as it is, and rounds the index down without
// interpolating. For 10 values and p = 0.50 the index is 0.5 * 9 = 4.5, hence 4, the fifth
// smallest. An empty vector gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

// A file that does not exist yet counts as 0 bytes, so a difference taken over its creation is its
// whole size.
long FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// The second field of statm is the resident set in pages, hence the factor. If the file cannot be
// read the result is 0.
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int Run(const Options& opt) {
  // Each slow client holds two descriptors, its own and the server's.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Lifts the soft limit to the hard one, which needs no privilege. The default 600 slow clients
  // alone take 1,200 descriptors, more than the common soft limit of 1,024.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  http::SetMode(http::Mode::Release);
  const std::string dir = quorvex::testing::MakeTempDir();
  const std::string logPath = dir + "/proxy.log";

  // The identity provider's key set, with a count of its fetches.
  std::atomic<int> keySetFetches{0};
  quorvex::testing::TestHTTPServer idp([&](http::Router& r) {
    r.GET("/realms/bench/protocol/openid-connect/certs",
          [&](http::RequestContext& c) -> asio::awaitable<void> {
            ++keySetFetches;
            c.Data(200, "application/json",
                   quorvex::testing::KeySetDocument(
                       {quorvex::testing::RsaTestKey::Shared(0).JWK("k1")}));
            co_return;
          });
  });
  // The port is known only once the server above exists. The same string goes into the provider's
  // settings and into the `iss` claim of the tokens, and the two have to match for a token to be
  // accepted.
  const std::string issuer = "http://127.0.0.1:" + std::to_string(idp.Port()) + "/realms/bench";

  // The front as the process builds it: a development-mode logger to a file, metrics, the chain.
  lg::Config logConfig;
  logConfig.Level = "info";
  logConfig.Output = {logPath};
  logConfig.Environment = "bench";
  auto log = lg::Logger::New(logConfig, /*isDebug=*/true);
  if (!log) {
    std::fprintf(stderr, "logger: %s\n", log.error().Message().c_str());
    return 1;
  }
  quorvex::common::auth::IDP settings;
  settings.Issuer = issuer;
  settings.Audience = {"quorvex-proxy"};
  settings.CacheTTL = std::chrono::hours(1);
  auto provider = quorvex::common::auth::NewAuthProvider(settings);

  quorvex::common::telemetry::Registry registry;
  quorvex::proxy::handler::Handler front;
  front.Logger = *log;
  // 600,000,000 a minute is 10,000,000 a second, the same figure as the burst below, far more than
  // this load can send.
  front.ServerConfig.RateLimit.RequestsPerMinute = 600'000'000;
  front.ServerConfig.RateLimit.BurstSize = 10'000'000;
  quorvex::common::telemetry::Config telemetry;
  telemetry.ServiceName = "proxy";
  telemetry.MetricsEnabled = true;
  telemetry.MetricsPath = "/metrics";
  auto service = quorvex::common::telemetry::Init(quorvex::common::Context::Background(), telemetry,
                                                  *log, registry);
  if (!service) {
    std::fprintf(stderr, "telemetry: %s\n", service.error().Message().c_str());
    return 1;
  }
  front.Telemetry = *service;
  // The resulting middleware guards both the transport's handler set-up and the /mcp route below,
  // so both check tokens against the one provider and its key cache.
  auto authConfig = quorvex::common::middleware::DefaultAuthConfig();
  authConfig.AuthProvider = *provider;
  authConfig.Logger = *log;
  auto auth = quorvex::common::middleware::AuthMiddleware(authConfig);
  quorvex::proxy::config::AuthConfig oauth;
  oauth.ResourceURL = "http://127.0.0.1/mcp";
  oauth.IDP = settings;
  front.transport =
      std::make_unique<quorvex::proxy::handler::Transport>(*log, front.ServerConfig, auth, oauth);
  http::Router router(*log);
  front.SetupRouter(router);
  // `auth` comes before the handler, so a 200 means that the token was accepted. The answer is
  // fixed, which keeps the measured cost to the server, the chain and the token check.
  router.GET("/mcp", auth, [](http::RequestContext& c) -> asio::awaitable<void> {
    c.Data(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})");
    co_return;
  });

  runtime::IoPool pool(2);
  http::ServerOptions serverOptions;  // the production defaults
  // Port 0 lets the system choose a free port; server.Port() is read for the endpoint only after
  // Listen has bound it.
  serverOptions.Addr = "127.0.0.1:0";
  http::Server server(pool, router, serverOptions, *log);
  pool.Start();
  if (auto err = runtime::RunSync(pool.Context(0), server.Listen())) {
    std::fprintf(stderr, "listen: %s\n", err.Message().c_str());
    return 1;
  }
  // Serve runs detached on the pool while this thread goes on to drive the load; Stop at the end
  // of Run finishes it.
  asio::co_spawn(pool.Context(0), server.Serve(), asio::detached);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server.Port());

  // Tokens: one valid, and forged ones with key IDs the provider never published.
  const auto& key = quorvex::testing::RsaTestKey::Shared(0);
  boost::json::object claims{{"iss", issuer},
                             {"sub", "bench-user"},
                             {"aud", "quorvex-proxy"},
                             {"exp", quorvex::testing::UnixIn(3600)}};
  const std::string valid =
      "Bearer " +
      quorvex::testing::MintToken(quorvex::testing::TokenAlg::RS256, key, {{"kid", "k1"}}, claims);
  std::vector<std::string> forged;
  // The forged tokens differ from the valid one in nothing but the key ID: same key, same claims.
  // Minting all 64 up front keeps the signing cost out of the measured phases.
  for (int i = 0; i < 64; ++i) {
    forged.push_back("Bearer " +
                     quorvex::testing::MintToken(quorvex::testing::TokenAlg::RS256, key,
                                                 {{"kid", "forged-" + std::to_string(i)}}, claims));
  }

  // Runs one phase to its end. All coroutines stop soon after `until`, which lets both contexts
  // run out of work; only then does the function return, so the references to `tally`, `valid` and
  // `forged` stay good throughout.
  auto phase = [&](bool flood, Tally& tally) {
    // Two contexts on two threads, so that the flood's client-side work does not queue in front of
    // the valid clients and inflate their latency. They still compete for the same processors.
    asio::io_context validIo, floodIo;
    const auto until = Clock::now() + std::chrono::seconds(opt.seconds);
    for (int i = 0; i < opt.valid; ++i) {
      asio::co_spawn(validIo,
                     Requester(
                         endpoint, until, [&] { return Get("/mcp", valid); },
                         [&](int status, double ms) { tally.Valid(ms, status == 200); }),
                     asio::detached);
    }
    if (flood) {
      // Shared by the three request kinds, so their numbers interleave. The lambdas own it
      // together, because they outlive this block: the coroutines run only once the contexts are
      // driven below.
      auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
      auto report = [&](int status, double) { tally.Flood(status); };
      for (int i = 0; i < opt.flood; ++i) {
        asio::co_spawn(
            floodIo,
            Requester(
                endpoint, until,
                [&, counter] { return Get("/mcp", forged[(*counter)++ % forged.size()]); }, report),
            asio::detached);
        asio::co_spawn(floodIo,
                       Requester(
                           endpoint, until,
                           [counter] {
                             // The number makes each malformed token a new string, so remembering
                             // earlier tokens would not help the server.
                             return Get("/mcp",
                                        "Bearer not." + std::to_string((*counter)++) + ".jwt");
                           },
                           report),
                       asio::detached);
        asio::co_spawn(floodIo,
                       Requester(
                           endpoint, until,
                           [counter] {
                             // A path and query not asked for before, sent without a token. The
                             // series count after the phase shows whether such paths add metric
                             // series.
                             return Get("/r/" + std::to_string((*counter)++) + "?token=t" +
                                            std::to_string(*counter),
                                        "");
                           },
                           report),
                       asio::detached);
      }
      for (int i = 0; i < opt.slow; ++i) {
        std::string prefix, trickle;
        // Deals the kinds out in turn: the default 600 clients make 200 of each.
        switch (i % 3) {
          case 0:  // the header, a byte a second
            // These are 104 bytes. At one a second they outlast the longest phase of 60 s, so the
            // blank line that ends a header is not reached.
            trickle = "GET /mcp HTTP/1.1\r\nHost: bench\r\nX-Slow: " + std::string(64, 's');
            break;
          case 1:  // a whole header, then the body a byte a second
            // The prefix is a complete header promising 100,000 body bytes, of which at most 60
            // can follow in the longest phase.
            prefix =
                "POST /client-registration HTTP/1.1\r\nHost: bench\r\nContent-Length: "
                "100000\r\n\r\n";
            trickle = std::string(64, 'b');
            break;
          default:  // connected and silent
            break;
        }
        asio::co_spawn(floodIo, SlowClient(endpoint, until, prefix, trickle, tally),
                       asio::detached);
      }
    }
    // In the phase without a flood this context has no work, so run() returns at once and the
    // thread ends.
    std::thread floodThread([&] { floodIo.run(); });
    validIo.run();
    floodThread.join();
  };

  struct Row {
    double rps, p50, p99;
    std::uint64_t failed;
    long logBytes;
    int fetches;
  };
  // Log bytes and key-set fetches are totals since the start, so they are taken before and after
  // the phase and subtracted.
  auto measure = [&](bool flood, Tally& tally) {
    long logBefore = FileBytes(logPath);
    int fetchesBefore = keySetFetches.load();
    phase(flood, tally);
    (void)log->Sync();
    Row row{};
    // Divides by the nominal length, although the last answers may arrive slightly after it.
    row.rps = static_cast<double>(tally.valid_ms.size()) / opt.seconds;
    row.p50 = Percentile(tally.valid_ms, 0.50);
    row.p99 = Percentile(tally.valid_ms, 0.99);
    row.failed = tally.valid_failed;
    // Relies on the Sync after the phase: lines still waiting in the logger's writer would be
    // missing here and turn up in the next phase's figure.
    row.logBytes = FileBytes(logPath) - logBefore;
    row.fetches = keySetFetches.load() - fetchesBefore;
    return row;
  };

  // Adds up the label combinations held by the three HTTP metrics. These only make sense as a
  // level after each phase, not as a rate.
  auto series = [&] {
    const auto& m = *front.Telemetry->Metrics;
    return m.RequestsTotal.Size() + m.RequestDuration.Size() + m.ErrorsTotal.Size();
  };
  // Both phases use the same server, with the quiet one first, so the flooded phase starts with
  // the connections, caches and metric series already warmed by valid traffic.
  Tally quiet, loud;
  auto alone = measure(false, quiet);
  auto seriesBefore = series();
  auto flooded = measure(true, loud);
  auto seriesAfter = series();

  std::printf(
      "front under abuse: %d s per phase, %d valid connections; flood: %d connections "
      "each of forged key IDs, malformed tokens and random paths, %d slow clients\n\n",
      opt.seconds, opt.valid, opt.flood, opt.slow);
  std::printf("%-34s %16s %16s\n", "", "valid only", "valid + flood");
  std::printf("%-34s %16.0f %16.0f\n", "valid requests/s", alone.rps, flooded.rps);
  std::printf("%-34s %16.2f %16.2f\n", "valid p50 latency (ms)", alone.p50, flooded.p50);
  std::printf("%-34s %16.2f %16.2f\n", "valid p99 latency (ms)", alone.p99, flooded.p99);
  std::printf("%-34s %16llu %16llu\n", "valid requests failed",
              static_cast<unsigned long long>(alone.failed),
              static_cast<unsigned long long>(flooded.failed));
  std::printf("%-34s %16ld %16ld\n", "log bytes written", alone.logBytes, flooded.logBytes);
  std::printf("%-34s %16d %16d\n", "key-set fetches", alone.fetches, flooded.fetches);
  std::printf("%-34s %16zu %16zu\n", "HTTP metric series after", seriesBefore, seriesAfter);
  // Starts with the dropped ones and adds the answered, so the subtractions below leave the
  // answers. With 10 dropped, 900 of one status and 300 of another, the total is 1,210 and 1,200
  // were answered, which over 12 s is 100/s.
  std::uint64_t floodTotal = loud.flood_dropped;
  for (const auto& [status, n] : loud.flood_status) floodTotal += n;
  std::printf("\nflood requests answered: %llu, %.0f/s (",
              static_cast<unsigned long long>(floodTotal - loud.flood_dropped),
              static_cast<double>(floodTotal - loud.flood_dropped) / opt.seconds);
  for (const auto& [status, n] : loud.flood_status) {
    std::printf(" %d: %llu", status, static_cast<unsigned long long>(n));
  }
  std::printf(" ), failed connections: %llu; slow clients cut by the server: %llu\n",
              static_cast<unsigned long long>(loud.flood_dropped),
              static_cast<unsigned long long>(loud.slow_cut));
  // Covers the whole process, load clients and recorded latencies included, not just the server.
  std::printf("resident memory at the end: %.1f MiB\n",
              static_cast<double>(ResidentBytes()) / (1 << 20));

  // Stop is a coroutine on the pool's own context, so it has to finish before the pool is stopped.
  // The deadline limits how long open connections can hold it up.
  runtime::RunSync(pool.Context(0),
                   server.Stop(Context::Background().WithTimeout(std::chrono::seconds(2))));
  pool.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  // Reads name and value in pairs. An unknown name is skipped with its value, and a last name
  // without a value is ignored. Text that is no number becomes 0 and is then clamped, so
  // "--seconds x" gives 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    int v = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) opt.seconds = std::clamp(v, 1, 60);
    if (std::strcmp(argv[i], "--valid") == 0) opt.valid = std::clamp(v, 1, 256);
    if (std::strcmp(argv[i], "--flood") == 0) opt.flood = std::clamp(v, 0, 256);
    if (std::strcmp(argv[i], "--slow") == 0) opt.slow = std::clamp(v, 0, 5000);
  }
  return Run(opt);
}
