/*
 * Moves log output onto one writer thread per sink. Write puts an entry on a queue under the mutex
 * and wakes the thread, which takes the whole queue and writes it as one batch with the mutex
 * released. Running totals of queued and written entries tell Sync when its entries are out. A
 * forked child bypasses queue and thread and calls the output directly.
 */
#include "common/logger/async_sink.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvex::common::logger {
namespace {

// Set in a child made by fork: no writer thread came along.
std::atomic<bool> g_forked{false};

void WatchForks() {
  // Fork handlers cannot be unregistered, so one registration serves however many sinks are made.
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { g_forked = true; }); });
}

}  // namespace

struct AsyncSink::State {
  State(std::shared_ptr<Sink> o, Notice n, AsyncSinkOptions opts)
      : output(std::move(o)), notice(std::move(n)), options(opts) {}

  const std::shared_ptr<Sink> output;
  const Notice notice;
  const AsyncSinkOptions options;

  std::mutex mu;
  std::condition_variable wake;     // the writer: entries or stop
  std::condition_variable written;  // Sync and the destructor: progress
  std::vector<std::string> queue;
  std::size_t queued_bytes = 0;
  std::uint64_t queued_total = 0;   // entries ever queued
  std::uint64_t written_total = 0;  // entries ever written
  std::uint64_t dropped_unreported = 0;
  std::atomic<std::uint64_t> dropped_total{0};
  bool stop = false;
  bool finished = false;

  void Run() {
    std::vector<std::string> batch;
    std::string bytes;
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stop || !queue.empty() || dropped_unreported > 0; });
      if (queue.empty() && dropped_unreported == 0) break;  // stopping, all written
      // The cleared batch becomes the new queue, so the two vectors trade capacity. The byte count
      // restarts here because it covers waiting entries only, not the batch being written.
      batch.swap(queue);
      queued_bytes = 0;
      std::uint64_t dropped = std::exchange(dropped_unreported, 0);
      lock.unlock();

      // One write for the batch: whole entries, in order.
      bytes.clear();
      if (dropped > 0 && notice) bytes += notice(dropped);
      for (const auto& entry : batch) bytes += entry;
      if (!bytes.empty()) output->Write(bytes);
      // clear() would keep the capacity; above 1 MiB the swap gives the memory back.
      if (bytes.capacity() > (1u << 20)) std::string().swap(bytes);

      lock.lock();
      // Counted only once the write has returned, since Sync relies on this total.
      written_total += batch.size();
      batch.clear();
      written.notify_all();
    }
    finished = true;
    written.notify_all();
  }
};

AsyncSink::AsyncSink(std::shared_ptr<Sink> output, Notice notice, AsyncSinkOptions options)
    : state_(std::make_shared<State>(std::move(output), std::move(notice), options)) {
  WatchForks();
  // The thread holds the state, so that it may outlive the sink when the output never returns.
  writer_ = std::thread([state = state_] { state->Run(); });
}

AsyncSink::~AsyncSink() {
  if (g_forked) {
    // Destroying a joinable std::thread terminates the process, and join would wait for a thread
    // this process does not have.
    writer_.detach();  // a thread of the parent process
    return;
  }
  bool finished;
  {
    std::unique_lock lock(state_->mu);
    state_->stop = true;
    state_->wake.notify_one();
    finished = state_->written.wait_for(lock, state_->options.DrainTimeout,
                                        [&] { return state_->finished; });
  }
  if (finished) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

void AsyncSink::Write(std::string_view entry) {
  if (g_forked) {
    state_->output->Write(entry);
    return;
  }
  {
    std::lock_guard lock(state_->mu);
    auto& st = *state_;
    // With a limit of 100 and 90 bytes waiting, an entry of 20 is dropped and one of 10 still
    // fits.
    if (!st.queue.empty() && st.queued_bytes + entry.size() > st.options.MaxQueuedBytes) {
      ++st.dropped_unreported;
      st.dropped_total.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    st.queue.emplace_back(entry);
    st.queued_bytes += entry.size();
    ++st.queued_total;
  }
  state_->wake.notify_one();
}

common::Error AsyncSink::Sync() {
  if (!g_forked) {
    std::unique_lock lock(state_->mu);
    // With 10 queued and 7 written, the wait ends at 10 even if other threads keep adding entries.
    // Dropped entries are in neither total, so they cannot hold it up.
    auto target = state_->queued_total;
    if (!state_->written.wait_for(lock, state_->options.DrainTimeout,
                                  [&] { return state_->written_total >= target; })) {
      return common::Errorf("log output did not take the queued entries within {}",
                            FormatDuration(state_->options.DrainTimeout));
    }
  }
  return state_->output->Sync();
}

std::uint64_t AsyncSink::Dropped() const {
  return state_->dropped_total.load(std::memory_order_relaxed);
}

}  // namespace quorvex::common::logger
