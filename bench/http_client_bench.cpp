// HTTP client throughput against a minimal loopback server: sequential GETs on one pooled
// connection, the same without reuse (a new TCP connection per request), and concurrent GETs.
//
// The server runs on its own thread and answers every request with a fixed 13-byte body; each
// benchmark iteration is a batch of 100 requests, reported as items per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/http/client.hpp"

namespace {

namespace asio = boost::asio;
namespace http = quorvex::common::http;
using tcp = asio::ip::tcp;
using quorvex::common::Context;

// RunBatch divides this by the concurrency, so the arguments registered below have to divide it
// evenly: 20 workers send 5 requests each. With 3 they would send 99 while 100 were reported.
constexpr int kBatch = 100;

// Answers each request head (requests carry no body) with the same small answer.
class LoopbackServer {
 public:
  // Accept is queued before the thread starts, so run() finds work and does not return at once.
  // The thread starts in the body, when all members are already built.
  LoopbackServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Joins before the members go, so no coroutine is running when the acceptor and the context are
  // destroyed.
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  int Accepted() const { return accepted_.load(); }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/health";
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      accepted_.fetch_add(1);
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }

  // `pending` holds what has arrived but not been answered. A read may end inside a head, which
  // then waits for more bytes, or bring several heads, which are answered one by one in order.
  static asio::awaitable<void> Serve(tcp::socket s) {
    static const std::string kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
        "13\r\n\r\n{\"ok\":true}\r\n";
    std::string pending;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      auto n = co_await s.async_read_some(asio::buffer(buf),
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      pending.append(buf, n);
      std::size_t pos;
      while ((pos = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, pos + 4);
        co_await asio::async_write(s, asio::buffer(kAnswer),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> accepted_{0};
};

// The client's own I/O thread.
class ClientThread {
 public:
  // The guard keeps run() from returning while no request is pending between batches. The thread
  // is the last member, so it starts after the context and the guard exist.
  ClientThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ClientThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

// Sends its share one request after another. `url` is a copy kept in the coroutine frame, whereas
// `client` is a reference that has to outlive the worker.
asio::awaitable<void> Worker(http::Client& client, std::string url, int count,
                             std::shared_ptr<std::atomic<int>> left,
                             std::shared_ptr<std::promise<void>> done,
                             std::shared_ptr<std::atomic<int>> failures) {
  for (int i = 0; i < count; ++i) {
    auto resp = co_await client.Do(Context::Background(), http::ClientRequest{"GET", url, {}, ""});
    if (!resp.ok() || resp->StatusCode != 200) failures->fetch_add(1);
  }
  // fetch_sub returns the old value: four workers see 4, 3, 2 and 1, and the one that sees 1
  // fulfils the promise, which may be set only once. Failures are added before this, so the
  // waiting thread sees them all.
  if (left->fetch_sub(1) == 1) done->set_value();
}

// Runs kBatch requests split over `concurrency` coroutines and waits for all of them.
bool RunBatch(ClientThread& loop, http::Client& client, const std::string& url, int concurrency) {
  // Shared ownership, because the last worker may still be inside set_value or leaving its frame
  // when the waiting thread wakes up and returns.
  auto left = std::make_shared<std::atomic<int>>(concurrency);
  auto done = std::make_shared<std::promise<void>>();
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto finished = done->get_future();
  for (int w = 0; w < concurrency; ++w) {
    asio::co_spawn(loop.io(), Worker(client, url, kBatch / concurrency, left, done, failures),
                   asio::detached);
  }
  finished.get();
  return failures->load() == 0;
}

void BM_Get(benchmark::State& state, bool reuse) {
  LoopbackServer server;
  ClientThread loop;
  http::ClientOptions opts;
  opts.Timeout = std::chrono::seconds(30);
  // Keeps no idle connection for a later request, so each one has to open its own.
  if (!reuse) opts.MaxIdleConnsPerOrigin = 0;
  auto concurrency = static_cast<int>(state.range(0));
  {
    // The inner block destroys the client while its I/O thread and the server are still running.
    http::Client client(opts);
    for (auto _ : state) {
      if (!RunBatch(loop, client, server.URL(), concurrency)) {
        state.SkipWithError("request failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Connections accepted over the whole run, to compare with the number of requests: this shows
  // whether the pool really reused them.
  state.counters["connections"] = server.Accepted();
}

void BM_GetPooled(benchmark::State& state) {
  BM_Get(state, true);
}
void BM_GetNewConnection(benchmark::State& state) {
  BM_Get(state, false);
}

BENCHMARK(BM_GetPooled)->Arg(1)->Arg(4)->Arg(20)->UseRealTime();
BENCHMARK(BM_GetNewConnection)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
