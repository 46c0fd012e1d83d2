// The active trace span of a request, as the tracing layer keeps it in the request context.
#pragma once

#include <array>
#include <cstdint>

namespace quorvex::common {

struct SpanContext {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};

  bool HasTraceId() const;
  bool HasSpanId() const;
  bool IsValid() const { return HasTraceId() && HasSpanId(); }
};

// Context key of the active span.
struct ActiveSpanKey {
  using type = SpanContext;
};

}  // namespace quorvex::common
