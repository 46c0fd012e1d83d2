#include "common/runtime/io_pool.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>

namespace quorvex::common::runtime {
namespace {
thread_local std::size_t tls_index = IoPool::npos;
thread_local IoPool* tls_pool = nullptr;
}  // namespace

IoPool::IoPool(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<OwnedContext>());
  }
}

// A queued handler may own the last reference to an object bound to another context (an HTTP
// client whose destructor posts its own shutdown there). Freeing the contexts one by one let such
// a destructor post to a context already freed; so every context is shut down (its handlers
// destroyed) while all are alive, twice, because a handler destroyed in the first round may post
// to a context that round already shut down.
IoPool::~IoPool() {
  Stop();
  for (int round = 0; round < 2; ++round) {
    for (auto& c : contexts_) c->shutdown();
  }
}

void IoPool::Start() {
  if (started_) return;
  started_ = true;
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    guards_.push_back(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        contexts_[i]->get_executor()));
    threads_.emplace_back([this, i] {
      tls_index = i;
      tls_pool = this;
      contexts_[i]->run();
    });
  }
}

void IoPool::Stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

std::size_t IoPool::CurrentIndex() {
  return tls_index;
}
IoPool* IoPool::Current() {
  return tls_pool;
}

asio::awaitable<Error> SleepFor(const common::Context& ctx, Nanos d) {
  if (auto err = ctx.Err()) co_return err;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto wait = std::chrono::duration_cast<asio::steady_timer::duration>(d);
  if (auto rem = ctx.Remaining(); rem && *rem < wait) wait = *rem;
  timer->expires_after(wait);
  std::weak_ptr<asio::steady_timer> weak = timer;
  auto reg = ctx.OnCancel([ex, weak] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  reg.Reset();
  co_return ctx.Err();
}

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> aw) {
  asio::co_spawn(ex, std::move(aw), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "background task failed: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "background task failed\n");
    }
  });
}

}  // namespace quorvex::common::runtime
