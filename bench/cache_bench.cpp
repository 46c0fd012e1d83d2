// The registry-cache reads that the request path makes: a server by name, the shared tool list
// (1,000 and 10,000 tools) and a user's on/off switch.
//
//   QUORVEX_BENCH_REDIS_ADDR=127.0.0.1:6379 [QUORVEX_BENCH_REDIS_DB=15] cache_bench [flags]
//
// The benchmarks write the cache keys they read into that database and delete them afterwards.
// Each iteration runs a batch of sequential reads on one I/O thread; "per_read" is the latency
// of one read (one Redis round trip plus decoding).
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "proxy/service/registry/cache.hpp"

namespace quorvex::proxy::service {
namespace {

namespace asio = boost::asio;
using common::Context;

// One I/O thread, one client and one cache for the whole run.
struct Bench {
  // A single context, so the coroutines passed to Run share one I/O thread and a batch measures
  // sequential reads.
  common::runtime::IoPool pool{1};
  std::shared_ptr<common::redis::Client> redis;
  std::shared_ptr<CacheManager> cache;

  // Builds the shared Bench on the first call and returns the same pointer afterwards. Without the
  // address variable the pointer is null, and that null is kept too, so callers test it before
  // use. The object is not deleted; Shutdown releases its parts instead.
  static Bench* Get() {
    static Bench* bench = [] {
      const char* addr = std::getenv("QUORVEX_BENCH_REDIS_ADDR");
      if (!addr) return static_cast<Bench*>(nullptr);
      auto* b = new Bench();
      common::redis::RedisConfig cfg;
      cfg.Address = addr;
      if (const char* db = std::getenv("QUORVEX_BENCH_REDIS_DB")) cfg.Database = std::atoi(db);
      b->pool.Start();
      b->redis = *common::redis::Client::New(cfg);
      b->cache = NewCacheManager(b->redis, common::logger::Logger::Nop());
      return b;
    }();
    return bench;
  }

  // Takes a callable instead of a ready coroutine: a lambda coroutine reads its captures from the
  // lambda object, and `f` keeps that object alive until RunSync has returned the result. Call it
  // from outside the pool, because blocking the one I/O thread would stop the coroutine it waits
  // for.
  template <class F>
  auto Run(F&& f) {
    return common::runtime::RunSync(pool.Context(0), f());
  }

  // Must be the last use of the Bench: Get still returns the same pointer afterwards, but its
  // cache and client are gone.
  void Shutdown() {
    Run([this]() -> asio::awaitable<void> {
      (void)co_await redis->Del(Context::Background(),
                                {"proxy:servers:list", "proxy:servers:bench-server",
                                 "proxy:tools:list", "proxy:user_server_prefs:bench-user"});
    });
    cache.reset();
    redis->Close();
    // An empty coroutine sent through the single I/O thread: handlers that Close had already
    // queued there run before it, and so before the client is released and the pool stops.
    Run([]() -> asio::awaitable<void> { co_return; });
    redis.reset();
    pool.Stop();
  }
};

// Runs `batch` reads per iteration and reports the time of one.
void Measure(benchmark::State& state, int batch,
             const std::function<asio::awaitable<bool>(CacheManager&)>& read) {
  Bench* b = Bench::Get();
  if (!b) {
    state.SkipWithError("QUORVEX_BENCH_REDIS_ADDR is not set");
    return;
  }
  for (auto _ : state) {
    bool ok = b->Run([&]() -> asio::awaitable<bool> {
      bool all = true;
      // The read stands to the left of &&, so it still runs after an earlier one has failed and a
      // batch keeps its full number of reads.
      for (int i = 0; i < batch; ++i) all = (co_await read(*b->cache)) && all;
      co_return all;
    });
    if (!ok) {
      state.SkipWithError("a read found nothing");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  // Rate plus invert turns reads per second into seconds per read: 10 iterations of 100 reads in
  // 0.2 s are 5,000 reads/s, shown as 200 us.
  state.counters["per_read"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ServerByName(benchmark::State& state) {
  // With no address the set-up is skipped and Measure reports the reason. The library may call
  // this function several times while it settles the iteration count, so the set-up repeats,
  // outside the timed loop.
  if (Bench* b = Bench::Get()) {
    model::ServerStartedEvent s;
    s.ID = "bench-id";
    s.Name = "bench-server";
    s.IsAvailable = true;
    s.LastHeartbeat = std::chrono::system_clock::now();
    s.EndpointURLs = {"http://10.0.0.1:8080", "http://10.0.0.2:8080"};
    s.Groups = {"engineering"};
    b->Run([&]() -> asio::awaitable<void> {
      (void)co_await b->cache->CacheServerList(Context::Background(), {s});
    });
  }
  Measure(state, 100, [](CacheManager& c) -> asio::awaitable<bool> {
    co_return (co_await c.Server(Context::Background(), "bench-server")).has_value();
  });
}
BENCHMARK(BM_ServerByName)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Tools(benchmark::State& state) {
  const auto count = state.range(0);
  if (Bench* b = Bench::Get()) {
    std::vector<model::Tool> tools;
    tools.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
      model::Tool t;
      t.Name = "tool_" + std::to_string(i);
      t.Description = "Does the thing number " + std::to_string(i) + " for the user.";
      t.InputSchema = boost::json::object{
          {"type", "object"},
          {"properties", boost::json::object{{"query", boost::json::object{{"type", "string"}}}}},
          {"required", boost::json::array{"query"}}};
      // Spreads the tools over 50 servers: tool_57 goes to server_7, and 1,000 tools give 20 per
      // server.
      t.Namespace = "server_" + std::to_string(i % 50);
      t.ServerName = t.Namespace;
      tools.push_back(std::move(t));
    }
    // The list is emptied before the merge, so tools left by a run with another count cannot upset
    // the exact size check below.
    b->Run([&]() -> asio::awaitable<void> {
      (void)co_await b->redis->Set(Context::Background(), "proxy:tools:list", "[]");
      (void)co_await b->cache->MergeAndCacheTools(Context::Background(), "unused", tools);
    });
  }
  Measure(state, 5, [count](CacheManager& c) -> asio::awaitable<bool> {
    auto tools = co_await c.Tools(Context::Background());
    co_return tools&& static_cast<std::int64_t>(tools->size()) == count;
  });
}
BENCHMARK(BM_Tools)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Switches off five servers, off-0 to off-4, then asks about bench-id, which is not among them.
// The answer has to be true, since Measure takes false for a failed read.
void BM_IsServerEnabled(benchmark::State& state) {
  if (Bench* b = Bench::Get()) {
    b->Run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        (void)co_await b->cache->SetServerEnabled(Context::Background(), "bench-user",
                                                  "off-" + std::to_string(i), false);
      }
    });
  }
  Measure(state, 100, [](CacheManager& c) -> asio::awaitable<bool> {
    co_return co_await c.IsServerEnabled(Context::Background(), "bench-user", "bench-id");
  });
}
BENCHMARK(BM_IsServerEnabled)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvex::proxy::service

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before any benchmark runs; a missing address ends with exit code 0, so it does not
  // count as a failure.
  if (!std::getenv("QUORVEX_BENCH_REDIS_ADDR")) {
    std::printf("cache_bench: QUORVEX_BENCH_REDIS_ADDR is not set; nothing to measure\n");
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (auto* b = quorvex::proxy::service::Bench::Get()) b->Shutdown();
  return 0;
}
