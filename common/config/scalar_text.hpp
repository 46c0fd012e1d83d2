// Parsing and printing of scalar text as the configuration store reads it: decimal integers with
// an optional sign; base prefixes ("0x", "0o", "0b", a leading "0" for octal) where a getter
// parses a string; floats in decimal or hexadecimal form plus "inf"/"nan"; booleans as "1", "t",
// "true", "0", "f", "false" in their usual spellings. Every service of the platform reads one
// configuration file or environment the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::common::config {

// A base-10 integer with an optional sign; nullopt on any other text or on overflow.
std::optional<std::int64_t> ParseDecimalInt(std::string_view s);

// An integer whose base follows its prefix ("0x1f", "0o17", "0b101", "017" octal, "42"); an
// underscore may stand between digits or after the prefix. nullopt on other text or overflow.
std::optional<std::int64_t> ParsePrefixedInt(std::string_view s);

// Same as ParsePrefixedInt for non-negative values up to 2^64-1.
std::optional<std::uint64_t> ParsePrefixedUint(std::string_view s);

// A 64-bit float: decimal ("2.5", ".5", "1e3"), hexadecimal with a binary exponent ("0x1p-2"),
// "inf", "infinity", "nan" in any case, each with an optional sign. nullopt on other text and on
// values out of range.
std::optional<double> ParseFloat(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> ParseBool(std::string_view s);

// The shortest text that reads back to `v`; exponent form ("1e+06", "1.5e-05") when the decimal
// exponent is below -4 or 6 and above. "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// Drops a fractional part made only of zeros ("8080.00" → "8080").
std::string_view TrimZeroDecimal(std::string_view s);

}  // namespace quorvex::common::config
