/*
 * Hands finished spans to an exporter in two ways. SimpleSpanProcessor exports on the thread that
 * ends the span, while BatchSpanProcessor queues spans for a worker thread running State::Run. The
 * worker and its callers share one State guarded by `mu`: OnEnd, ForceFlush and Shutdown change it
 * and signal `wake`, and the worker reports back through `progress`.
 */
#include "common/telemetry/span_processor.hpp"

#include <algorithm>
#include <deque>
#include <iterator>

namespace quorvex::common::telemetry {
namespace {

namespace lg = logger;
using Clock = std::chrono::steady_clock;

// Also bounds how long an exporter that honours its deadline can hold up the thread ending a span.
constexpr auto kSimpleExportTimeout = std::chrono::seconds(30);

// A collector that is down fails every export, one every few seconds for as long as it is down:
// the first failure of each minute is logged, then one in 100.
lg::Logger ExportFailures(const lg::Logger& logger) {
  return logger.WithCustomSampling({.Enabled = true,
                                    .Initial = 1,
                                    .Thereafter = 100,
                                    .Tick = std::chrono::minutes(1),
                                    .MinLevel = "warn",
                                    .LogSampledOut = false});
}

}  // namespace

SimpleSpanProcessor::SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                                         logger::Logger logger)
    : exporter_(std::move(exporter)),
      logger_(std::move(logger)),
      failures_(ExportFailures(logger_)) {
  logger_.Warn(
      "SimpleSpanProcessor is not recommended for production use, consider using "
      "BatchSpanProcessor instead.");
}

void SimpleSpanProcessor::OnEnd(SpanData span) {
  // Held across the export, so exports run one at a time and Shutdown waits for the one in
  // progress.
  std::lock_guard lk(mu_);
  if (stopped_) return;
  std::vector<SpanData> one;
  one.push_back(std::move(span));
  if (auto err = exporter_->Export(Context::Background().WithTimeout(kSimpleExportTimeout), one)) {
    failures_.Warn("Failed to export spans", {lg::Err(err), lg::Int("spans", 1)});
  }
}

Error SimpleSpanProcessor::ForceFlush(const Context&) {
  // Nothing is ever queued here, as OnEnd exports before it returns.
  return Error();
}

Error SimpleSpanProcessor::Shutdown(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (stopped_) return Error();
  stopped_ = true;
  // Reached once; later calls return above without touching the exporter.
  return exporter_->Shutdown(ctx);
}

// State shared by the processor and its worker. Apart from `exporter`, `opts` and the loggers,
// which are set before the worker starts, the fields are read and written under `mu`.
struct BatchSpanProcessor::State {
  std::shared_ptr<SpanExporter> exporter;
  BatchOptions opts;
  lg::Logger logger;
  lg::Logger failures;

  std::mutex mu;
  std::condition_variable wake;      // the worker
  std::condition_variable progress;  // callers of ForceFlush and Shutdown
  std::deque<SpanData> queue;
  std::uint64_t dropped = 0;
  std::uint64_t reported_dropped = 0;
  // Flushes are numbered: each ForceFlush takes the next number and waits until `flush_done`
  // reaches it.
  std::uint64_t flush_requested = 0;
  std::uint64_t flush_done = 0;
  Error flush_err;
  bool stopping = false;
  bool done = false;
  Clock::time_point drain_deadline;
  Error drain_err;
  std::thread worker;

  void Run();
};

// Each turn of the loop is one pass: wait for a reason to export, send batches, report drops, then
// publish the outcome. The lock is released around exports and logging, so spans can be queued
// meanwhile.
void BatchSpanProcessor::State::Run() {
  std::unique_lock lk(mu);
  auto due = Clock::now() + opts.BatchTimeout;
  for (;;) {
    wake.wait_until(lk, due, [&] {
      return stopping || flush_requested != flush_done || queue.size() >= opts.MaxExportBatchSize;
    });
    const bool draining = stopping || flush_requested != flush_done;
    // Taken before exporting, so a flush requested during this pass is left unanswered and starts
    // the next one.
    const auto flush_target = flush_requested;
    const bool timed_out = Clock::now() >= due;
    Error pass_err;
    // A pass started by size alone sends full batches: with a batch size of 3 and 7 spans queued
    // it sends 3 and 3 and leaves 1. A flush or an elapsed timeout sends the remainder too.
    while (!queue.empty() && (draining || timed_out || queue.size() >= opts.MaxExportBatchSize)) {
      auto n = std::min(queue.size(), opts.MaxExportBatchSize);
      std::vector<SpanData> batch(std::make_move_iterator(queue.begin()),
                                  std::make_move_iterator(queue.begin() + n));
      queue.erase(queue.begin(), queue.begin() + n);
      // `stopping` is read again for each batch, so once Shutdown has begun, the next batches
      // share its deadline instead of getting a full timeout each.
      auto deadline = stopping ? drain_deadline : Clock::now() + opts.ExportTimeout;
      lk.unlock();
      auto err = exporter->Export(Context::Background().WithDeadline(deadline), batch);
      if (err) {
        failures.Warn("Failed to export spans",
                      {lg::Err(err), lg::Int("spans", static_cast<std::int64_t>(n))});
      }
      lk.lock();
      // Keeps the first error of the pass; later batches are still tried.
      if (err && !pass_err) pass_err = err;
    }
    if (dropped != reported_dropped) {
      // Logs the increase since the last report: 12 dropped with 5 reported gives 7. Drops that
      // occur while the lock is released below count towards the next report.
      auto count = static_cast<std::int64_t>(dropped - reported_dropped);
      reported_dropped = dropped;
      lk.unlock();
      logger.Warn("Trace spans dropped, the export queue is full", {lg::Int("dropped", count)});
      lk.lock();
    }
    // Restarts the interval from the end of the pass, so slow exports do not make the next one due
    // at once.
    due = Clock::now() + opts.BatchTimeout;
    if (draining) {
      flush_done = flush_target;
      flush_err = pass_err;
    }
    if (stopping) {
      drain_err = pass_err;
      done = true;
    }
    // Wakes everyone, since several callers may be waiting for different flush numbers.
    progress.notify_all();
    if (done) return;
  }
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options,
                                       logger::Logger logger)
    : opts_(options), state_(std::make_shared<State>()) {
  BatchOptions defaults;
  if (opts_.MaxQueueSize == 0) opts_.MaxQueueSize = defaults.MaxQueueSize;
  if (opts_.MaxExportBatchSize == 0) opts_.MaxExportBatchSize = defaults.MaxExportBatchSize;
  // A batch size above the queue limit could never be reached, and size would then never trigger
  // an export.
  opts_.MaxExportBatchSize = std::min(opts_.MaxExportBatchSize, opts_.MaxQueueSize);
  if (opts_.BatchTimeout <= Nanos::zero()) opts_.BatchTimeout = defaults.BatchTimeout;
  if (opts_.ExportTimeout <= Nanos::zero()) opts_.ExportTimeout = defaults.ExportTimeout;
  state_->exporter = std::move(exporter);
  // The worker gets the adjusted options. It is started last because it reads the state
  // immediately.
  state_->opts = opts_;
  state_->logger = std::move(logger);
  state_->failures = ExportFailures(state_->logger);
  // The worker holds the state, so a worker left behind by a shutdown past its deadline still
  // finds everything it uses.
  state_->worker = std::thread([s = state_] { s->Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  (void)Shutdown(Context::Background());
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  auto& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.stopping) return;
  // When the queue is full the new span is discarded and the older ones are kept.
  if (s.queue.size() >= opts_.MaxQueueSize) {
    ++s.dropped;
    return;
  }
  s.queue.push_back(std::move(span));
  // The size grows by one per call, so it passes through this exact value; one signal is enough
  // because the worker rechecks the size before it sleeps.
  if (s.queue.size() == opts_.MaxExportBatchSize) s.wake.notify_one();
}

Error BatchSpanProcessor::ForceFlush(const Context& ctx) {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  if (s.stopping) return Error();
  auto target = ++s.flush_requested;
  s.wake.notify_one();
  // `done` also ends the wait, as a worker that has finished will not advance `flush_done` again.
  auto flushed = [&] { return s.flush_done >= target || s.done; };
  if (auto deadline = ctx.Deadline()) {
    if (!s.progress.wait_until(lk, *deadline, flushed)) return ErrDeadlineExceeded;
  } else {
    s.progress.wait(lk, flushed);
  }
  return s.flush_err;
}

Error BatchSpanProcessor::Shutdown(const Context& ctx) {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  if (s.stopping) return Error();
  s.stopping = true;
  // Without a deadline in `ctx` the wait is limited to one export timeout, which is what bounds
  // the destructor.
  s.drain_deadline = ctx.Deadline().value_or(
      Clock::now() + std::chrono::duration_cast<Clock::duration>(opts_.ExportTimeout));
  s.wake.notify_one();
  Error err;
  if (!s.progress.wait_until(lk, s.drain_deadline, [&] { return s.done; })) {
    err = ErrDeadlineExceeded;
    lk.unlock();
    // Destroying a std::thread that is still joinable terminates the program, so a late worker
    // must be detached.
    s.worker.detach();
  } else {
    err = s.drain_err;
    lk.unlock();
    // `done` is set just before Run returns, so this join is short.
    s.worker.join();
  }
  auto shutdown_err = s.exporter->Shutdown(ctx);
  // The exporter is shut down on both paths, but an error from the worker's side takes precedence
  // over its own.
  return err ? err : shutdown_err;
}

std::uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lk(state_->mu);
  // The total since construction, including drops already logged.
  return state_->dropped;
}

}  // namespace quorvex::common::telemetry
