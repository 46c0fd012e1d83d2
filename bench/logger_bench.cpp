// Cost of log entries: encoded and handed to a sink that discards them, and entries below the
// level. "allocs" counts heap allocations per entry (fields built by the caller included).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/logger/logger.hpp"

namespace {

std::atomic<std::int64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace quorvex::common::logger {
namespace {

using namespace std::chrono_literals;

class DiscardSink : public Sink {
 public:
  void Write(std::string_view entry) override { benchmark::DoNotOptimize(entry.data()); }
};

Logger NewLogger(const char* level, bool development) {
  Config config;
  config.Level = level;
  config.Environment = "bench";
  auto logger = Logger::NewWithSink(config, development, std::make_shared<DiscardSink>());
  if (!logger.ok()) std::abort();
  return *logger;
}

void CountAllocations(benchmark::State& state, std::int64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                static_cast<double>(state.iterations()));
}

// A request line: eight fields of the usual kinds.
void BM_InfoEightFields(benchmark::State& state) {
  Logger logger = NewLogger("info", state.range(0) != 0);
  auto before = g_allocations.load();
  for (auto _ : state) {
    logger.Info("Request served",
                {String("method", "GET"), String("path", "/v1/user/tools"), Int("status", 200),
                 Duration("latency", 1234us), Bool("cached", true),
                 String("request_id", "4f1c2a9e-7b3d-4e58-9a61-0c2d8e5f7a13"),
                 String("user_id", "alice"), Int("bytes", 18342)});
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_InfoEightFields)->ArgName("console")->Arg(0)->Arg(1);
BENCHMARK(BM_InfoEightFields)->ArgName("console")->Arg(0)->Threads(2);

void BM_DisabledDebug(benchmark::State& state) {
  Logger logger = NewLogger("info", false);
  auto before = g_allocations.load();
  for (auto _ : state) logger.Debug("Cache lookup");
  CountAllocations(state, before);
}
BENCHMARK(BM_DisabledDebug);

void BM_DisabledDebugWithField(benchmark::State& state) {
  Logger logger = NewLogger("info", false);
  auto before = g_allocations.load();
  for (auto _ : state) logger.Debug("Cache lookup", {Int("entries", 42)});
  CountAllocations(state, before);
}
BENCHMARK(BM_DisabledDebugWithField);

void BM_DerivedLoggerEntry(benchmark::State& state) {
  Logger logger = NewLogger("info", false)
                      .Named("handler")
                      .WithRequest("4f8e1c2a-93b1-4a57-b3c4-0d2e6f1a7b90", "POST", "/mcp")
                      .WithUser("user-1234", "ann");
  auto before = g_allocations.load();
  for (auto _ : state) logger.Info("Request served", {Int("status", 200)});
  CountAllocations(state, before);
}
BENCHMARK(BM_DerivedLoggerEntry);

void BM_DeriveWith(benchmark::State& state) {
  Logger logger = NewLogger("info", false);
  auto before = g_allocations.load();
  for (auto _ : state) {
    Logger child = logger.With({String("session_id", "2b7e1516-28ae-d2a6")});
    benchmark::DoNotOptimize(child);
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_DeriveWith);

}  // namespace
}  // namespace quorvex::common::logger

BENCHMARK_MAIN();
