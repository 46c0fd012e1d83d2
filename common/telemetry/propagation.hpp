// Carrying trace context across processes in HTTP headers: W3C Trace Context ("traceparent",
// "tracestate") and W3C Baggage ("baggage").
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.hpp"
#include "common/context/trace.hpp"
#include "common/http/headers.hpp"

namespace quorvex::common::telemetry {

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // A context with what `headers` carry; `ctx` unchanged when they carry nothing valid.
  virtual common::Context Extract(const common::Context& ctx,
                                  const http::Headers& headers) const = 0;
  // Writes what `ctx` carries into `headers`, replacing earlier values of the same fields.
  virtual void Inject(const common::Context& ctx, http::Headers& headers) const = 0;
  virtual std::vector<std::string> Fields() const = 0;
};

// "traceparent" (version 00: "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>", lower case,
// neither id all zeros; a later version may append "-..." fields) and "tracestate". The
// extracted span context is remote and goes under `ActiveSpanKey`.
class TraceContextPropagator : public TextMapPropagator {
 public:
  common::Context Extract(const common::Context& ctx, const http::Headers& headers) const override;
  void Inject(const common::Context& ctx, http::Headers& headers) const override;
  std::vector<std::string> Fields() const override;
};

struct BaggageMember {
  std::string Key;
  std::string Value;       // percent-decoded
  std::string Properties;  // as received, without the leading ";"
};
using Baggage = std::vector<BaggageMember>;

struct BaggageKey {
  using type = Baggage;
};

// "baggage": comma-separated "key=value;properties" members with percent-encoded values. A
// header that is malformed or over the limits (180 members, 8192 bytes) is ignored whole.
class BaggagePropagator : public TextMapPropagator {
 public:
  common::Context Extract(const common::Context& ctx, const http::Headers& headers) const override;
  void Inject(const common::Context& ctx, http::Headers& headers) const override;
  std::vector<std::string> Fields() const override;
};

// Runs its propagators in order.
class CompositePropagator : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<const TextMapPropagator>> parts);
  common::Context Extract(const common::Context& ctx, const http::Headers& headers) const override;
  void Inject(const common::Context& ctx, http::Headers& headers) const override;
  std::vector<std::string> Fields() const override;

 private:
  std::vector<std::shared_ptr<const TextMapPropagator>> parts_;
};

// Parses a "traceparent" value; nullopt when it is not valid.
std::optional<SpanContext> ParseTraceParent(std::string_view value);
// "00-<trace id>-<span id>-<flags>".
std::string FormatTraceParent(const SpanContext& span);

}  // namespace quorvex::common::telemetry
