// Spans, tracers and the tracer provider.
//
// A `Tracer` starts spans under the span of a context; the sampler of its provider decides
// whether a span is recorded. A recorded span goes to every processor of the provider when it
// ends. A span that is not recorded still has its own ids, so that the trace continues across
// processes with the "not sampled" flag. A tracer without a provider records nothing and starts
// no new span: it hands back the parent's span context.
//
// The process-wide provider and propagator are installed once by tracing set-up and live until
// the process ends; `TracingActive` is the one check that code paths with nothing to trace pay.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.hpp"
#include "common/context/trace.hpp"
#include "common/errors/error.hpp"
#include "common/telemetry/sampler.hpp"
#include "common/telemetry/span.hpp"
#include "common/telemetry/span_processor.hpp"

namespace quorvex::common::telemetry {

class TracerProvider;

// A started span. Thread-safe. A span that is destroyed without `End` ends then.
class Span {
 public:
  // A span that is not recorded.
  explicit Span(SpanContext context);
  Span(SpanContext context, SpanID parent, std::string name, SpanKind kind,
       std::shared_ptr<TracerProvider> provider, std::shared_ptr<const InstrumentationScope> scope);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& Context() const { return context_; }
  bool IsRecording() const { return provider_ != nullptr; }

  // Each does nothing on a span that is not recorded or has ended. Texts (names, attribute
  // values, event attributes, the status description) are cut to `kMaxValueBytes`: many come
  // from clients (a path, a user agent), and a collector refuses a batch past its size limit.
  static constexpr std::size_t kMaxValueBytes = 1024;
  void SetName(std::string_view name);
  void SetAttribute(std::string_view key, AttributeValue value);
  void AddEvent(std::string_view name, Attributes attrs = {});
  // An "exception" event with "exception.message"; the status is left as it is.
  void RecordError(std::string_view message);
  // An error status keeps its description; Ok overrides Error; Unset changes nothing.
  void SetStatus(StatusCode code, std::string_view description = {});
  // Idempotent.
  void End();

 private:
  static constexpr std::size_t kMaxAttributes = 128;
  static constexpr std::size_t kMaxEvents = 128;

  SpanContext context_;
  std::shared_ptr<TracerProvider> provider_;
  std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

struct StartOptions {
  SpanKind Kind = SpanKind::Internal;
  // Replaces the span of the context as the parent (an extracted remote parent).
  std::optional<SpanContext> Parent;
};

class Tracer {
 public:
  Tracer(std::shared_ptr<TracerProvider> provider,
         std::shared_ptr<const InstrumentationScope> scope);

  // A new span under the parent; the returned context carries it (`SpanFromContext`, and the
  // ids under `ActiveSpanKey` for the logger).
  std::pair<common::Context, std::shared_ptr<Span>> Start(const common::Context& ctx,
                                                          std::string_view name,
                                                          StartOptions opts = {}) const;
  // The same without deriving a context.
  std::shared_ptr<Span> StartSpan(const common::Context& ctx, std::string_view name,
                                  const StartOptions& opts = {}) const;

  const InstrumentationScope& Scope() const { return *scope_; }

 private:
  std::shared_ptr<TracerProvider> provider_;  // null: records nothing
  std::shared_ptr<const InstrumentationScope> scope_;
};

// A tracer that records nothing.
std::shared_ptr<Tracer> NoopTracer();

class TracerProvider : public std::enable_shared_from_this<TracerProvider> {
 public:
  TracerProvider(Resource resource, std::shared_ptr<const Sampler> sampler,
                 std::vector<std::shared_ptr<SpanProcessor>> processors);

  std::shared_ptr<Tracer> GetTracer(std::string_view name, std::string_view version = {});

  const Resource& GetResource() const { return *resource_; }
  const std::shared_ptr<const Resource>& ResourcePtr() const { return resource_; }
  const Sampler& GetSampler() const { return *sampler_; }
  const std::vector<std::shared_ptr<SpanProcessor>>& Processors() const { return processors_; }

  Error ForceFlush(const common::Context& ctx);
  // Shuts every processor down (each exports what it still holds); later spans are not
  // recorded. Errors of several processors are joined with "; ". A second call does nothing.
  Error Shutdown(const common::Context& ctx);
  bool IsShutdown() const { return shutdown_.load(std::memory_order_acquire); }

  // Called by a recorded span when it ends.
  void OnEnd(SpanData span);

 private:
  std::shared_ptr<const Resource> resource_;
  std::shared_ptr<const Sampler> sampler_;
  std::vector<std::shared_ptr<SpanProcessor>> processors_;
  std::atomic<bool> shutdown_{false};
};

// The recorded (or not recorded) span of a context.
struct CurrentSpanKey {
  using type = std::shared_ptr<Span>;
};
// The span started in `ctx`, or null.
Span* SpanFromContext(const common::Context& ctx);

// New random ids, never all zero.
TraceID NewTraceID();
SpanID NewSpanID();

// ---- process-wide state ----
class TextMapPropagator;

void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> GetTracerProvider();
void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);
// The installed propagator; one that does nothing before any is installed.
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();
// True once a tracer provider is installed.
bool TracingActive();

}  // namespace quorvex::common::telemetry
