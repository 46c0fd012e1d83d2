// The process's I/O threads: one io_context per thread, each driven by exactly one thread.
//
// Connections are spread over the contexts; a coroutine always resumes on the context it was
// started on, so per-context state (connection pools, Redis connections) is touched by one thread
// only. `CurrentIndex` tells a component which context the calling code runs on.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::runtime {

namespace asio = boost::asio;

class IoPool {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // `threads` == 0 picks the number of cores.
  explicit IoPool(std::size_t threads = 0);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts one thread per context. Idempotent.
  void Start();
  // Stops every context and joins the threads. Idempotent.
  void Stop();

  std::size_t Size() const { return contexts_.size(); }
  asio::io_context& Context(std::size_t i) { return *contexts_[i]; }
  // Round-robin choice of a context for a new connection.
  asio::io_context& Next();

  // Index of the context that the calling thread drives, or npos on other threads.
  static std::size_t CurrentIndex();
  // The pool whose thread is calling, or null.
  static IoPool* Current();

 private:
  // Lets the pool shut a context down (destroying its queued handlers) without freeing it.
  class OwnedContext : public asio::io_context {
   public:
    OwnedContext() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };

  std::vector<std::unique_ptr<OwnedContext>> contexts_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>>> guards_;
  std::atomic<std::size_t> next_{0};
  bool started_ = false;
};

// Runs `aw` on `ctx` and blocks the calling (non-I/O) thread until it finishes.
// Exceptions thrown by the coroutine are rethrown here.
template <class T>
T RunSync(asio::io_context& ctx, asio::awaitable<T> aw) {
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(aw), asio::use_future).get();
  } else {
    // The future needs a default-constructible value; results and records need not be one.
    auto wrap = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(a);
    };
    return std::move(*asio::co_spawn(ctx, wrap(std::move(aw)), asio::use_future).get());
  }
}

// Waits `d`, returning early with the context's error when it is cancelled or its deadline
// passes first. Success after the full wait.
asio::awaitable<Error> SleepFor(const common::Context& ctx, Nanos d);

// Starts a detached coroutine; an escaping exception is reported on standard error instead of
// terminating the process.
void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> aw);

}  // namespace quorvex::common::runtime
