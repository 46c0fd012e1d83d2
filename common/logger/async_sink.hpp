// Hands encoded entries to a writer thread through a bounded queue, so that whoever logs never
// waits for the output: a terminal, a pipe whose reader stalled or a slow disk would otherwise
// hold every I/O thread that logs.
//
// When the queue is full an entry is dropped and counted instead; once the writer has caught up
// it writes one notice with the number dropped since the last one. An entry larger than the whole
// queue still goes in when the queue is empty.
//
// In a child made by fork (which has no writer thread) entries are written at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/logger/logger.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::logger {

struct AsyncSinkOptions {
  // Bytes of entries waiting for the writer at most.
  std::size_t MaxQueuedBytes = 8u << 20;
  // How long `Sync` and the destructor wait for the writer to take what is queued.
  Nanos DrainTimeout = std::chrono::seconds(5);
};

class AsyncSink final : public Sink {
 public:
  // The encoded notice for `dropped` lost entries, written by the writer thread.
  using Notice = std::function<std::string(std::uint64_t dropped)>;

  AsyncSink(std::shared_ptr<Sink> output, Notice notice, AsyncSinkOptions options = {});
  // Writes what is queued, waiting at most the drain timeout; a writer still stuck in the output
  // after that is left behind rather than holding the process.
  ~AsyncSink() override;
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;

  // Queues the entry, or drops and counts it when the queue is full; never waits for the output.
  void Write(std::string_view entry) override;
  // Waits (at most the drain timeout) until every entry queued before the call is written, then
  // syncs the output.
  common::Error Sync() override;

  // Entries dropped since the sink was made.
  std::uint64_t Dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread writer_;
};

}  // namespace quorvex::common::logger
