// Samplers decide, when a span starts, whether it is recorded and exported.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/context/trace.hpp"
#include "common/telemetry/span.hpp"

namespace quorvex::common::telemetry {

struct SamplingParameters {
  const SpanContext* Parent = nullptr;  // null or invalid: a root span
  const TraceID& TraceId;
  std::string_view Name;
  SpanKind Kind;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  // True: record the span and mark it sampled.
  virtual bool ShouldSample(const SamplingParameters& p) const = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<const Sampler> AlwaysSample();
std::shared_ptr<const Sampler> NeverSample();
// Samples the fraction `ratio` of traces, decided by the trace id so that every process of a
// trace decides alike. At or above 1 every trace, at or below 0 none.
std::shared_ptr<const Sampler> TraceIDRatioBased(double ratio);
// A span with a valid parent, local or remote, follows the parent's sampled flag; a root span
// asks `root`.
std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root);

}  // namespace quorvex::common::telemetry
