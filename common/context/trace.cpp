/*
 * Tells whether a trace or span id is set: one nonzero byte is enough, all zeros means unset.
 */
#include "common/context/trace.hpp"

#include <algorithm>

namespace quorvex::common {

bool SpanContext::HasTraceId() const {
  return std::any_of(trace_id.begin(), trace_id.end(), [](auto b) { return b != 0; });
}

bool SpanContext::HasSpanId() const {
  return std::any_of(span_id.begin(), span_id.end(), [](auto b) { return b != 0; });
}

}  // namespace quorvex::common
