// Points in time as the system writes them: RFC 3339 text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::common {

using SystemTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05.999999999Z": UTC, fraction without trailing zeros (none when whole).
std::string FormatRFC3339Nano(SystemTime t);
// "2006-01-02T15:04:05+01:00": whole seconds in the process's local zone ("Z" for UTC).
std::string FormatRFC3339Local(SystemTime t);
// "2006-01-02T15:04:05.000+0100": milliseconds, local zone ("Z" for UTC); the log time form.
std::string FormatISO8601Millis(SystemTime t);
// Parses RFC 3339 text with an optional fraction and a "Z" or "+hh:mm" offset.
std::optional<SystemTime> ParseRFC3339(std::string_view text);

}  // namespace quorvex::common
