// Throughput of the Redis client: many coroutines issue GETs that share the pipelined
// connections.
//
//   redis_client_bench [benchmark flags]                     Google Benchmark runs against
//                                                            QUORVEX_BENCH_REDIS_ADDR
//   redis_client_bench --load ADDR [COROUTINES] [GETS] [THREADS]
//                                                            one timed run; prints "ops_per_sec N"
//                                                            (used by bench/redis_load.sh)
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"

namespace quorvex::common::redis {
namespace {

namespace asio = boost::asio;

constexpr const char* kKey = "key:__rand_int__";  // the key redis-benchmark's GET test reads

// Failed SETs from the setup step and failed GETs from the workers add up in the same `errors`
// count, while `seconds` covers the GETs alone.
struct LoadResult {
  double seconds = 0;
  long errors = 0;
};

// `gets` GETs spread over `coroutines` coroutines on a pool of `threads` I/O threads.
LoadResult RunLoad(const std::string& address, int coroutines, long gets, int threads) {
  runtime::IoPool pool(static_cast<std::size_t>(threads));
  pool.Start();
  RedisConfig cfg;
  cfg.Address = address;
  auto client = *Client::New(cfg);
  auto ctx = Context::Background();
  std::atomic<long> errors{0};

  // Stores the value that the GETs read and counts a returned error as a failure. Running it again
  // on another context rewrites the same value, so it can also serve to bring up that context's
  // connection.
  auto setup = [&]() -> asio::awaitable<void> {
    if (co_await client->Set(ctx, kKey, "xxx")) ++errors;
  };
  runtime::RunSync(pool.Context(0), setup());
  // Open each thread's connection before the clock starts.
  for (int t = 0; t < threads; ++t) {
    runtime::RunSync(pool.Context(static_cast<std::size_t>(t)), setup());
  }

  // `n` is a parameter, so each coroutine keeps its own copy, while the captures are references to
  // locals of RunLoad. The lambda and those locals must therefore outlive every worker, which
  // waiting on the futures below ensures.
  auto worker = [&](long n) -> asio::awaitable<void> {
    for (long i = 0; i < n; ++i) {
      auto v = co_await client->Get(ctx, kKey);
      if (!v.ok()) ++errors;
    }
  };
  std::vector<std::future<void>> done;
  auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < coroutines; ++c) {
    // The first `gets % coroutines` workers take one extra GET, so the shares add up to exactly
    // `gets`: 10 GETs over 4 coroutines become 3, 3, 2, 2. `coroutines` must be positive because
    // it is the divisor.
    long n = gets / coroutines + (c < gets % coroutines ? 1 : 0);
    done.push_back(asio::co_spawn(pool.Context(static_cast<std::size_t>(c % threads)), worker(n),
                                  asio::use_future));
  }
  // Blocks until the slowest worker ends, so the clock read next covers all GETs; an exception
  // from a worker is rethrown here.
  for (auto& f : done) f.get();
  LoadResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.errors = errors.load();
  client->Close();
  // Runs an empty coroutine on each context after Close, giving work already queued there a turn
  // before the pool stops.
  for (int t = 0; t < threads; ++t) {
    runtime::RunSync(pool.Context(static_cast<std::size_t>(t)),
                     []() -> asio::awaitable<void> { co_return; }());
  }
  pool.Stop();
  return r;
}

// Arguments: coroutines, GETs per iteration, I/O threads.
void BM_PipelinedGets(benchmark::State& state) {
  const char* addr = std::getenv("QUORVEX_BENCH_REDIS_ADDR");
  if (!addr) {
    state.SkipWithError("QUORVEX_BENCH_REDIS_ADDR is not set");
    return;
  }
  const int coroutines = static_cast<int>(state.range(0));
  const long gets = state.range(1);
  const int threads = static_cast<int>(state.range(2));
  for (auto _ : state) {
    auto r = RunLoad(addr, coroutines, gets, threads);
    // Reports only the time measured inside RunLoad, leaving out pool start, connecting and
    // teardown; this needs UseManualTime in the registration.
    state.SetIterationTime(r.seconds);
    if (r.errors) state.SkipWithError("GETs failed");
  }
  state.SetItemsProcessed(state.iterations() * gets);
}
// With a single coroutine each GET waits for the previous reply, which gives a figure without
// pipelining to compare with the 64-coroutine runs.
BENCHMARK(BM_PipelinedGets)
    ->Args({64, 200000, 1})
    ->Args({64, 200000, 2})
    ->Args({1, 20000, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace quorvex::common::redis

int main(int argc, char** argv) {
  // Checked before Google Benchmark parses the flags, since this mode bypasses it. Without an
  // address after it, `--load` falls through to the benchmark path.
  if (argc >= 3 && std::strcmp(argv[1], "--load") == 0) {
    int coroutines = argc > 3 ? std::atoi(argv[3]) : 64;
    long gets = argc > 4 ? std::atol(argv[4]) : 200000;
    int threads = argc > 5 ? std::atoi(argv[5]) : 1;
    auto r = quorvex::common::redis::RunLoad(argv[2], coroutines, gets, threads);
    // A run with any failure prints no rate and exits with 1, so a caller can't take a partial
    // result for a real one.
    if (r.errors) {
      std::fprintf(stderr, "%ld GETs failed\n", r.errors);
      return 1;
    }
    std::printf("ops_per_sec %.0f\n", static_cast<double>(gets) / r.seconds);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
