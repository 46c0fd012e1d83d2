// The one JSON writer of the system.
//
// Output rules: compact; inside strings "<", ">" and "&" are written as \u003c, \u003e, \u0026
// (and U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD) so that answers are safe to embed
// in HTML; numbers keep their integer form, floating-point numbers use the shortest text that
// reads back to the same value. Objects are written in their stored order: records are built in
// field order, generic maps are sorted by key (`SortKeys`, `ParseGeneric`).
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/error.hpp"

namespace quorvex::common::json {

// Compact JSON text of `v`, no trailing line feed (the form stored in Redis).
std::string Marshal(const boost::json::value& v);
// Appends the compact JSON text of `v` to `out`.
void MarshalTo(const boost::json::value& v, std::string& out);
void MarshalTo(const boost::json::object& o, std::string& out);
// Appends `s` as a JSON string literal to `out` (the escaping of `Marshal`, without a copy).
void MarshalStringTo(std::string_view s, std::string& out);
// Compact JSON text followed by one line feed (the form of HTTP answers).
std::string Encode(const boost::json::value& v);

// The deepest nesting of arrays and objects a parsed text may have. Real tool schemas stay far
// below it and other ecosystems' parsers accept as much (Go's reader stops at the same depth);
// the bound keeps the recursive walks over a value (writing, sorting, copying, destroying)
// well inside a thread's stack.
inline constexpr std::size_t kMaxDepth = 10000;

// Parses one JSON text. The whole input must be one value (surrounding blanks allowed), nested
// at most `kMaxDepth` deep.
Result<boost::json::value> Parse(std::string_view text);
// Parses one JSON text and sorts the members of every object by key: the form of a generic map.
Result<boost::json::value> ParseGeneric(std::string_view text);
// Sorts the members of every object in `v` by key, recursively.
void SortKeys(boost::json::value& v);

}  // namespace quorvex::common::json
