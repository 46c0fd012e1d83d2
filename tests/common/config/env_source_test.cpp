/*
 * Checks how the source made by NewEnvSource turns environment variables into a nested map of
 * typed values. TypedAs sets one variable, loads the source and hands back the resulting value,
 * and two tables of texts drive it, one for plain values and one for comma lists. The later tests
 * load several variables together and compare the whole map, so an unexpected key fails them just
 * as a missing one does.
 */
#include "common/config/env_source.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/config/config_fixtures.hpp"

namespace quorvex::common::config {
namespace {

using namespace std::chrono_literals;
using testing::EnvScope;
using L = Value::List;

// The value that MCP_CASE_VALUE=<text> puts under case.value.
Value TypedAs(EnvScope& env, const std::string& text) {
  env.Set("MCP_CASE_VALUE", text);
  Value::Map out;
  EXPECT_FALSE(NewEnvSource("MCP_")->Load(out));
  const auto* section = out["case"].If<Value::Map>();
  // A missing section or key becomes a marker text, so the caller's comparison fails and prints
  // the case instead of at() throwing.
  if (!section || !section->count("value")) return Value("<missing>");
  return section->at("value");
}

// The boolean spellings win over numbers: "1" and "0" become true and false, while "007" becomes
// the integer 7.
TEST(EnvSource, TypesValuesByTheirText) {
  struct Case {
    const char* text;
    Value want;
  } cases[] = {
      {"", ""},
      {"true", true},
      {"yes", true},
      {"1", true},
      {"false", false},
      {"no", false},
      {"0", false},
      {"TRUE", "TRUE"},  // only the lower-case spellings are booleans
      {"Yes", "Yes"},
      {"8080", std::int64_t{8080}},
      {"-12", std::int64_t{-12}},
      {"+7", std::int64_t{7}},
      {"007", std::int64_t{7}},  // base 10 even with a leading zero
      {"2.5", 2.5},
      {"1e3", 1000.0},
      {"9223372036854775808", 9223372036854775808.0},  // past int64: a float
      {"30s", Nanos(30s)},
      {"5m", Nanos(5min)},
      {"1h30m", Nanos(90min)},
      {"10x", "10x"},
      {"http://localhost:8080/mcp", "http://localhost:8080/mcp"},
      {" 8080", " 8080"},  // no trimming outside lists
  };
  for (const auto& c : cases) {
    EnvScope env;
    EXPECT_EQ(TypedAs(env, c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

// One type is chosen for the whole list. Integers stay integers, a float among them makes them all
// floats ("1, 2.5" gives 1.0 and 2.5), and one part that is not a number leaves every part as
// text.
TEST(EnvSource, TypesCommaListsByTheirParts) {
  struct Case {
    const char* text;
    Value want;
  } cases[] = {
      {"a, b", L{"a", "b"}},
      {"1,2", L{std::int64_t{1}, std::int64_t{2}}},
      {"1, 2.5", L{1.0, 2.5}},
      {"1, 2, x", L{"1", "2", "x"}},
      {" 3 , 4 ", L{std::int64_t{3}, std::int64_t{4}}},
      {"1,,2", L{std::int64_t{1}, std::int64_t{2}}},  // empty parts dropped from numbers
      {"a,,b", L{"a", "", "b"}},                      // and kept among strings
      {"x,", L{"x", ""}},
      {",", L{}},
      {"true,false", L{"true", "false"}},  // no booleans or durations inside lists
      {"30s,1m", L{"30s", "1m"}},
  };
  for (const auto& c : cases) {
    EnvScope env;
    EXPECT_EQ(TypedAs(env, c.text), c.want) << "text: \"" << c.text << "\"";
  }
}

// NaN compares unequal to itself, so it cannot be a row in the tables above and needs isnan.
TEST(EnvSource, NanIsAFloat) {
  EnvScope env;
  auto v = TypedAs(env, "nan");
  ASSERT_NE(v.If<double>(), nullptr) << KindName(v.kind());
  EXPECT_TRUE(std::isnan(*v.If<double>()));
}

TEST(EnvSource, BuildsNestedKeysFromVariableNames) {
  EnvScope env;
  env.Set("MCP_SERVER_PORT", "9090");
  env.Set("MCP_REDIS_ADDRESS", "127.0.0.1:6379");
  env.Set("MCP_AUTH_CLIENT_ID", "abc");   // "_" always separates: auth.client.id
  env.Set("mcp_server_host", "ignored");  // the prefix is case-sensitive
  env.Set("MCP_", "ignored");             // nothing after the prefix: no key
  env.Set("OTHER_SERVER_PORT", "1234");

  Value::Map out;
  ASSERT_FALSE(NewEnvSource("MCP_")->Load(out));

  Value::Map want{
      {"server", Value::Map{{"port", std::int64_t{9090}}}},
      {"redis", Value::Map{{"address", "127.0.0.1:6379"}}},
      {"auth", Value::Map{{"client", Value::Map{{"id", "abc"}}}}},
  };
  EXPECT_EQ(Value(out), Value(want));
}

// A mapped variable goes to the named key instead of being split at each "_". The whole map is
// compared, so auth.client.id must not appear beside auth.client_id; the unmapped port variable is
// still split.
TEST(EnvSource, MappingNamesTheKeyOfAVariable) {
  EnvScope env;
  env.Set("MCP_AUTH_CLIENT_ID", "abc");
  env.Set("MCP_SERVER_PORT", "9090");

  Value::Map out;
  auto source = NewEnvSource("MCP_", {{"auth.client_id", "MCP_AUTH_CLIENT_ID"}});
  ASSERT_FALSE(source->Load(out));

  Value::Map want{
      {"auth", Value::Map{{"client_id", "abc"}}},
      {"server", Value::Map{{"port", std::int64_t{9090}}}},
  };
  EXPECT_EQ(Value(out), Value(want));
  EXPECT_EQ(source->delimiter(), "_");
}

// The text under "server" has to give way to a map before "port" can be stored below it, and the
// unrelated key stays.
TEST(EnvSource, ReplacesAPlainValueOnTheWayToAKey) {
  EnvScope env;
  env.Set("MCP_SERVER_PORT", "9090");
  Value::Map out{{"server", "plain"}, {"other", std::int64_t{1}}};
  ASSERT_FALSE(NewEnvSource("MCP_")->Load(out));
  Value::Map want{{"server", Value::Map{{"port", std::int64_t{9090}}}}, {"other", std::int64_t{1}}};
  EXPECT_EQ(Value(out), Value(want));
}

}  // namespace
}  // namespace quorvex::common::config
