// The active trace span of a request, as the tracing layer keeps it in the request context.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorvex::common {

struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  // W3C trace flags; bit 0 is "sampled".
  std::uint8_t trace_flags = 0;
  // True for a span context received from another process (an incoming "traceparent").
  bool remote = false;
  // The W3C "tracestate" that travels with the trace, unchanged.
  std::string trace_state;

  bool HasTraceId() const;
  bool HasSpanId() const;
  bool IsValid() const { return HasTraceId() && HasSpanId(); }
  bool IsSampled() const { return (trace_flags & 0x01) != 0; }
};

// Context key of the active span.
struct ActiveSpanKey {
  using type = SpanContext;
};

}  // namespace quorvex::common
