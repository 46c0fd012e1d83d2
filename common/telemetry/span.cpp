/*
 * Holds the helpers for attribute lists and ids. An attribute list is a plain vector searched
 * linearly, in which SetAttribute keeps keys unique and preserves insertion order; Merge relies on
 * both.
 */
#include "common/telemetry/span.hpp"

#include <algorithm>

namespace quorvex::common::telemetry {

void SetAttribute(Attributes& attrs, std::string_view key, AttributeValue value) {
  for (auto& a : attrs) {
    if (a.Key == key) {
      a.Value = std::move(value);
      return;
    }
  }
  attrs.push_back({std::string(key), std::move(value)});
}

const AttributeValue* FindAttribute(const Attributes& attrs, std::string_view key) {
  auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.Key == key; });
  // The pointer refers into `attrs`, so adding an attribute may invalidate it.
  return it == attrs.end() ? nullptr : &it->Value;
}

Resource Resource::Merge(const Resource& base, const Resource& overriding) {
  Resource merged = base;
  // Merging {b=3, c=4} over {a=1, b=2} gives {a=1, b=3, c=4}.
  for (const auto& a : overriding.Attrs) SetAttribute(merged.Attrs, a.Key, a.Value);
  return merged;
}

std::string HexID(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0xaf becomes "af".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace quorvex::common::telemetry
