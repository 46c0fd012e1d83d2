// Readers of the configuration file formats: YAML, JSON and name=value lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config/value.hpp"
#include "common/errors/error.hpp"

namespace quorvex::common::config {

// A YAML document whose top level is a mapping (an empty document is an empty map). Scalars are
// typed as YAML's core schema resolves plain scalars: null ("", "~", "null"), booleans ("true",
// "False", ...), integers (decimal, "0x", "0o", "0b", "_" separators), floats ("2.5", "1e3",
// ".inf", ".nan"); every other plain scalar and every quoted or block scalar is a string. Keys
// are kept as written.
Result<Value::Map> ParseYAML(std::string_view text);

// A JSON text whose top level is an object. Keys are kept as written.
Result<Value::Map> ParseJSON(std::string_view text);

// name=value lines: each line is trimmed; empty lines, lines that begin with "#" and lines
// without "=" are skipped; name and value are split at the first "=" and trimmed; a value wrapped
// in a matching pair of double or single quotes loses them. Names are kept as written.
std::vector<std::pair<std::string, std::string>> ParseEnvLines(std::string_view text);

// `m` with every map key lower-cased, through nested maps.
Value::Map LowerKeys(const Value::Map& m);

}  // namespace quorvex::common::config
