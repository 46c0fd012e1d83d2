// Span processors receive finished spans and hand them to an exporter.
//
// `BatchSpanProcessor` queues spans and exports them from a thread of its own, so that ending a
// span never waits for the network: a full queue drops new spans (they are counted), a slow or
// unreachable collector only delays that thread. Failed exports are logged sampled: the first of
// each minute, then one in 100.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/telemetry/span.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::telemetry {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends `spans`; gives up at the context's deadline. Called by one thread at a time.
  virtual Error Export(const Context& ctx, const std::vector<SpanData>& spans) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  // Exports what is waiting; the first export error is returned.
  virtual Error ForceFlush(const Context& ctx) = 0;
  // Exports what is waiting and stops the exporter; later spans are ignored. The first export
  // error, the exporter's shutdown error or the context's deadline error is returned.
  virtual Error Shutdown(const Context& ctx) = 0;
};

// Exports each span synchronously as it ends. Logs the tracing library's warning at creation.
class SimpleSpanProcessor : public SpanProcessor {
 public:
  SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter, logger::Logger logger);
  void OnEnd(SpanData span) override;
  Error ForceFlush(const Context& ctx) override;
  Error Shutdown(const Context& ctx) override;

 private:
  std::shared_ptr<SpanExporter> exporter_;
  logger::Logger logger_;
  logger::Logger failures_;  // sampled
  std::mutex mu_;
  bool stopped_ = false;
};

struct BatchOptions {
  std::size_t MaxQueueSize = 2048;
  std::size_t MaxExportBatchSize = 512;
  // A batch that is not full is sent at the latest this long after the last export.
  Nanos BatchTimeout = std::chrono::seconds(5);
  // Limit of one export; a shutdown without a deadline of its own gets this long in all.
  Nanos ExportTimeout = std::chrono::seconds(30);
};

class BatchSpanProcessor : public SpanProcessor {
 public:
  // Zero sizes and durations take the defaults above; a batch never exceeds the queue.
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options,
                     logger::Logger logger);
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData span) override;
  Error ForceFlush(const Context& ctx) override;
  Error Shutdown(const Context& ctx) override;

  const BatchOptions& Options() const { return opts_; }
  // Spans dropped because the queue was full, since the start.
  std::uint64_t Dropped() const;

 private:
  struct State;
  BatchOptions opts_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvex::common::telemetry
