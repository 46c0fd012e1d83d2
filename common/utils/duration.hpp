// Durations written the way configuration and log lines write them: "250ms", "1m30s", "1h".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::common {

using Nanos = std::chrono::nanoseconds;

// Text form of a duration: "0s", "1.5µs", "250ms", "1m30s", "3m0.004s", "1h0m0s".
std::string FormatDuration(Nanos d);

// Parses a signed sequence of decimal numbers with units ("300ms", "-1.5h", "2h45m"); units are
// ns, us, µs, ms, s, m, h. A lone "0" is zero. nullopt on any other text or on overflow.
std::optional<Nanos> ParseDuration(std::string_view text);

}  // namespace quorvex::common
