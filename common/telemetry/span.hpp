// The records of the tracing layer: attributes, finished spans, resources and scopes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context/trace.hpp"
#include "common/utils/time.hpp"

namespace quorvex::common::telemetry {

using TraceID = std::array<std::uint8_t, 16>;
using SpanID = std::array<std::uint8_t, 8>;

enum class SpanKind { Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
enum class StatusCode { Unset = 0, Ok = 1, Error = 2 };

using AttributeValue =
    std::variant<std::string, bool, std::int64_t, double, std::vector<std::string>>;

struct Attribute {
  std::string Key;
  AttributeValue Value;
};
using Attributes = std::vector<Attribute>;

// Sets `key` in `attrs`, replacing an earlier value of the same key.
void SetAttribute(Attributes& attrs, std::string_view key, AttributeValue value);
// The value of `key`, or null.
const AttributeValue* FindAttribute(const Attributes& attrs, std::string_view key);

// What produced the spans: the attributes of the service and its process.
struct Resource {
  Attributes Attrs;

  // The attributes of `base` and then those of `overriding`; a key of both takes the value of
  // `overriding`.
  static Resource Merge(const Resource& base, const Resource& overriding);
};

// The instrumentation that started a span (the tracer's name and version).
struct InstrumentationScope {
  std::string Name;
  std::string Version;
};

struct SpanEvent {
  std::string Name;
  SystemTime Time;
  Attributes Attrs;
};

// A finished span, as processors and exporters receive it.
struct SpanData {
  SpanContext Context;
  SpanID ParentSpanID{};
  std::string Name;
  SpanKind Kind = SpanKind::Internal;
  SystemTime Start;
  SystemTime End;
  Attributes Attrs;
  std::vector<SpanEvent> Events;
  StatusCode Status = StatusCode::Unset;
  std::string StatusMessage;
  std::uint32_t DroppedAttributes = 0;
  std::uint32_t DroppedEvents = 0;
  std::shared_ptr<const Resource> Res;
  std::shared_ptr<const InstrumentationScope> Scope;
};

// Lower-case hexadecimal, as trace and span ids are written.
std::string HexID(const std::uint8_t* bytes, std::size_t n);
template <std::size_t N>
std::string HexID(const std::array<std::uint8_t, N>& id) {
  return HexID(id.data(), N);
}

}  // namespace quorvex::common::telemetry
