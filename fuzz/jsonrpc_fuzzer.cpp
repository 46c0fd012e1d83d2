// Fuzz target: the JSON-RPC reader and writer.
//
// The input is one JSON text, read as the MCP endpoint reads a POSTed message (`ParseRequest`)
// and as the forwarding reads an upstream answer (`ParseResponse`), both through the one JSON
// parser of the system (nesting up to 10,000 levels).
//
// Properties: no sanitizer report; a message that was read is written (`Encode`, as answers are)
// into a text that reads back as a message and as the same JSON value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "common/protocol/jsonrpc.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace quorvex;
namespace protocol = common::protocol;
namespace json = boost::json;

// A number keeps its value through a read and a write.
bool SameNumber(const json::value& a, const json::value& b) {
  if (a.is_double() || b.is_double()) return a.to_number<double>() == b.to_number<double>();
  if (a.kind() == b.kind()) return a == b;
  const auto& i = a.is_int64() ? a : b;
  const auto& u = a.is_int64() ? b : a;
  return i.get_int64() >= 0 && static_cast<std::uint64_t>(i.get_int64()) == u.get_uint64();
}

// Equal JSON values, numbers by their value: the writer may give a number another form (-0.0 is
// written "-0", which reads back as the integer 0) as long as it stays the same number, and
// writes the infinity that an out-of-range number reads as as null. A loop rather than a
// recursion: the values nest 10,000 deep.
bool Same(const json::value& a, const json::value& b) {
  std::vector<std::pair<const json::value*, const json::value*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->is_number() && y->is_number()) {
      if (!SameNumber(*x, *y)) return false;
    } else if (x->is_double() && !std::isfinite(x->get_double()) && y->is_null()) {
      // A number beyond a double's range (1e400) reads as infinity, which JSON cannot write.
      continue;
    } else if (x->kind() != y->kind()) {
      return false;
    } else if (const auto* xs = x->if_array()) {
      const auto& ys = y->get_array();
      if (xs->size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs->size(); ++i) todo.emplace_back(&(*xs)[i], &ys[i]);
    } else if (const auto* xo = x->if_object()) {
      const auto& yo = y->get_object();
      if (xo->size() != yo.size()) return false;
      for (auto i = xo->begin(), j = yo.begin(); i != xo->end(); ++i, ++j) {
        if (i->key() != j->key()) return false;
        todo.emplace_back(&i->value(), &j->value());
      }
    } else if (*x != *y) {
      return false;
    }
  }
  return true;
}

template <class Parse>
void RoundTrip(const protocol::Message& message, Parse parse) {
  auto text = protocol::Encode(message);
  if (!parse(text)) fuzz::Fail("a written message does not read back as one: " + text);
  auto back = common::json::Parse(text);
  if (!back) fuzz::Fail("a written message is not JSON: " + text);
  if (!Same(protocol::ToJson(message), *back)) {
    fuzz::Fail("a written message reads back as another: " + text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto req = protocol::ParseRequest(text)) {
    RoundTrip(protocol::Message(std::move(*req)), protocol::ParseRequest);
  }
  if (auto resp = protocol::ParseResponse(text)) {
    RoundTrip(protocol::Message(std::move(*resp)), protocol::ParseResponse);
  }
  return 0;
}
