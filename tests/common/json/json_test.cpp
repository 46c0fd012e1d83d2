#include "common/json/json.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <functional>
#include <map>

#include "common/json/decode.hpp"

namespace quorvex::common::json {
namespace {

TEST(Json, EscapesHtmlAndControlCharacters) {
  boost::json::object o;
  o["k"] = "<a href=\"x\">&amp;</a>\n\t\x01";
  EXPECT_EQ(Marshal(o), R"({"k":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\n\t\u0001"})");
  EXPECT_EQ(Encode(o).back(), '\n');
}

TEST(Json, EscapesLineSeparatorsAndReplacesInvalidUtf8) {
  EXPECT_EQ(Marshal(boost::json::value("a\xE2\x80\xA8"
                                       "b\xE2\x80\xA9")),
            R"("a\u2028b\u2029")");
  EXPECT_EQ(Marshal(boost::json::value("x\xFFy")), R"("x\ufffdy")");
  EXPECT_EQ(Marshal(boost::json::value("caf\xC3\xA9")), "\"caf\xC3\xA9\"");
}

TEST(Json, NumbersInShortestForm) {
  struct Case {
    boost::json::value v;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {123456789.0, "123456789"},
      {-0.5, "-0.5"},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.v), c.text);
}

TEST(Json, RecordsKeepOrderGenericMapsAreSorted) {
  boost::json::object rec;
  rec["jsonrpc"] = "2.0";
  rec["id"] = 1;
  rec["result"] = boost::json::object{{"b", 1}, {"a", boost::json::object{{"z", 1}, {"y", 2}}}};
  SortKeys(rec["result"]);
  EXPECT_EQ(Marshal(rec), R"({"jsonrpc":"2.0","id":1,"result":{"a":{"y":2,"z":1},"b":1}})");
  auto parsed = ParseGeneric(R"({"b":[{"d":1,"c":2}],"a":null})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(Marshal(*parsed), R"({"a":null,"b":[{"c":2,"d":1}]})");
}

TEST(Json, ParseRejectsTrailingGarbage) {
  EXPECT_FALSE(Parse("{} x").ok());
  EXPECT_FALSE(Parse("").ok());
  EXPECT_FALSE(Parse("[1,").ok());
  EXPECT_TRUE(Parse(" [1,2] ").ok());
}

// A number read and written again is the same number: the text a double is written as reads back
// as that double (the plain library read "1.8222222222222222e+112" two units in the last place
// off), also among strings, literals and escapes that look like numbers, and a number beyond a
// double's range still reads as infinity (written null).
TEST(Json, NumbersReadBackExactly) {
  const double kShort = std::strtod("1.8222222222222222e+112", nullptr);
  // The same number as an integer text of 113 digits.
  const std::string digits = "18222222222222222" + std::string(96, '0');
  struct Case {
    std::string text;
    const char* pointer;  // where the double sits
  } cases[] = {
      {"1.8222222222222222e+112", ""},
      {"[true,\"1e5\",null,false,0.25,{\"a\\\"\":1.8222222222222222e+112}]", "/5/a\""},
      {"{\"a\":[1,2],\"b\":" + digits + "}", "/b"},
      {"{\"e\":\"\\u0031.5\",\"x\":1.8222222222222222E112}", "/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto first = Parse(c.text);
    ASSERT_TRUE(first.ok());
    boost::system::error_code ec;
    const auto* at = first->find_pointer(c.pointer, ec);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->as_double(), kShort);
    auto again = Parse(Marshal(*first));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(Marshal(*again), Marshal(*first));
  }
  auto huge = Parse("[1e400,-1e400,1e-400]");
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(Marshal(*huge), "[null,null,0]");
}

// Duplicate names drop members, so the values no longer pair with the text's numbers in order:
// the reading stays the library's rather than putting one number's value in another's place.
TEST(Json, NumbersUnderDuplicateNamesKeepTheirPlace) {
  auto v = Parse(R"({"a":"x","b":1.5,"a":2.5})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("b").as_double(), 1.5);
}

// Tool schemas and arguments nest deeper than Boost.JSON's default limit of 32; every walk over
// a value (parse, sort, write, copy, destroy) must take the accepted depth on a thread's stack,
// also under the sanitizers.
TEST(Json, DeepNestingUpToTheBound) {
  auto nested = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"b\":1,\"a\":";
    text += "0.5";
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
    return text;
  };
  for (std::size_t depth : {std::size_t{33}, std::size_t{1000}, kMaxDepth}) {
    const std::string text = nested(depth);
    auto v = ParseGeneric(text);
    ASSERT_TRUE(v.ok()) << depth << ": " << v.error().Message();
    boost::json::value copy = *v;
    std::string written = Marshal(copy);
    EXPECT_EQ(written.size(), text.size()) << depth;
    // Sorting put "a" before "b" at every object level.
    EXPECT_TRUE(written.starts_with("{\"a\":[{\"a\":")) << depth;
  }
  auto over = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "too deep");
}

// A value of the wrong type is reported in this system's terms: the record and member, what was
// expected in words, and what came.
TEST(Json, DecodeErrorsSayWhatWasExpected) {
  struct Case {
    const char* name;
    const char* json;
    std::function<Error(const boost::json::value&)> read;
    const char* want;
  };
  auto record = [](auto member) {
    return [member](const boost::json::value& v) {
      ObjectReader r(v, "Record");
      member(r);
      return r.error();
    };
  };
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::optional<SystemTime> t;
  const Case cases[] = {
      {"not an object", "[1]", record([](ObjectReader&) {}),
       "invalid JSON for Record: expected an object, got array"},
      {"string", R"({"k":1})", record([&](ObjectReader& r) { r.String("k", s); }),
       "invalid JSON for Record.k: expected a string, got number"},
      {"boolean", R"({"k":"yes"})", record([&](ObjectReader& r) { r.Bool("k", b); }),
       "invalid JSON for Record.k: expected a boolean, got string"},
      {"integer", R"({"k":1.5})", record([&](ObjectReader& r) { r.Int("k", i); }),
       "invalid JSON for Record.k: expected an integer, got number"},
      {"list", R"({"k":{}})", record([&](ObjectReader& r) { r.Strings("k", list); }),
       "invalid JSON for Record.k: expected a list of strings, got object"},
      {"list element", R"({"k":["a",true]})",
       record([&](ObjectReader& r) { r.Strings("k", list); }),
       "invalid JSON for Record.k: expected a string, got bool"},
      {"map", R"({"k":[]})", record([&](ObjectReader& r) { r.StringMap("k", map); }),
       "invalid JSON for Record.k: expected an object of strings, got array"},
      {"time", R"({"k":5})", record([&](ObjectReader& r) { r.Time("k", t); }),
       "invalid JSON for Record.k: expected RFC 3339 time text, got number"},
      {"array", R"({"k":1})",
       [](const boost::json::value& v) {
         std::vector<int> out;
         return ReadArray(v, "Item", out, [](const boost::json::value&, int&) { return Error(); });
       },
       "invalid JSON: expected a list of Item, got object"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.json);
    ASSERT_TRUE(v.ok()) << c.name;
    EXPECT_EQ(c.read(*v).Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvex::common::json
