/*
 * Checks the LayeredConfig store: how its getters convert values, which layer wins for a key, and
 * how loading, binding and validation fail. The getter tests put one value under "k" with Set and
 * read it back through CheckConversions. The layer tests register sources first, then call Load,
 * then read, because sources deliver their values during Load. StaticSource and FuncValidator
 * stand in for real sources and validators, so order and failures can be set up without files.
 */
#include "common/config/layered_config.hpp"

#include <gtest/gtest.h>

#include "common/config/config_fixtures.hpp"
#include "common/config/env_source.hpp"
#include "common/config/file_source.hpp"

namespace quorvex::common::config {
namespace {

using namespace std::chrono_literals;
using testing::EnvScope;
using testing::WorkDir;
using L = Value::List;
using M = Value::Map;
using Strings = std::vector<std::string>;

// Each conversion case sets "k" to `in` and reads it back; `want` empty means the getter fails.
template <class T>
struct Conversion {
  Value in;
  std::optional<T> want;
};

// Runs one getter over a table of values. T is named explicitly by the callers so that the braced
// rows can be converted to Conversion<T>.
template <class T, class Getter>
void CheckConversions(const std::vector<Conversion<T>>& cases, Getter get) {
  for (const auto& c : cases) {
    // A new store for each row keeps an earlier value of "k" out of the next conversion.
    LayeredConfig cfg;
    cfg.Set("k", c.in);
    Result<T> got = get(cfg);
    // The label names the kind as well as the text, which tells a failing 8080 from a failing
    // "8080".
    std::string in = KindName(c.in.kind()) + std::string("(") + ToText(c.in) + ")";
    if (c.want) {
      ASSERT_TRUE(got.ok()) << in << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << in;
    } else {
      ASSERT_FALSE(got.ok()) << in;
      // rfind with position 0 matches only at the start of the message, so this is a prefix test.
      EXPECT_EQ(got.error().Message().rfind("configuration key k: cannot convert", 0), 0u)
          << got.error().Message();
    }
  }
}

// A floating value is cut toward zero, so 2.9 gives 2 and -2.9 gives -2, but text must stand for a
// whole number: "8080.00" passes and "1.5" fails. Text may carry a base prefix, and "017" reads as
// 8 + 7 = 15, whereas the environment source reads a leading zero in base 10. A value too large
// for int is an error and is not cut down.
TEST(LayeredConfigGetters, Int) {
  CheckConversions<int>(
      {
          {8080, 8080},
          {"8080", 8080},
          {"8080.00", 8080},
          {"0x1F", 31},
          {"017", 15},  // a leading zero reads as octal
          {"1_000", 1000},
          {true, 1},
          {false, 0},
          {2.9, 2},
          {-2.9, -2},
          {Nanos(5), 5},
          {"1.5", std::nullopt},
          {"abc", std::nullopt},
          {"", std::nullopt},
          {std::int64_t{1} << 40, std::nullopt},  // past int
          {L{1, 2}, std::nullopt},
          {M{{"a", 1}}, std::nullopt},
      },
      [](const LayeredConfig& c) { return c.Int("k"); });
}

// The Int64 limit is exact: 9223372036854775807 passes and the next number up fails instead of
// wrapping. "-0b101" is minus (4 + 1), so -5.
TEST(LayeredConfigGetters, Int64AndFloat64) {
  CheckConversions<std::int64_t>(
      {
          {"9223372036854775807", std::int64_t{9223372036854775807}},
          {std::int64_t{1} << 40, std::int64_t{1} << 40},
          {"-0b101", -5},
          {"9223372036854775808", std::nullopt},
      },
      [](const LayeredConfig& c) { return c.Int64("k"); });
  CheckConversions<double>(
      {
          {"2.5", 2.5},
          {3, 3.0},
          {true, 1.0},
          {"1e3", 1000.0},
          {"x", std::nullopt},
      },
      [](const LayeredConfig& c) { return c.Float64("k"); });
}

// Any number other than zero is true, even 0.5, but text must be one of the accepted spellings.
// "yes" in an environment variable is true only because the environment source types it before the
// store sees it.
TEST(LayeredConfigGetters, Bool) {
  CheckConversions<bool>(
      {
          {true, true},
          {"true", true},
          {"True", true},
          {"1", true},
          {"t", true},
          {"F", false},
          {1, true},
          {0, false},
          {0.5, true},
          {"yes", std::nullopt},  // a YAML "yes" is text, and text booleans are the strict kind
          {"", std::nullopt},
          {L{true}, std::nullopt},
      },
      [](const LayeredConfig& c) { return c.Bool("k"); });
}

// Text with a unit is parsed as a duration; a number without one counts nanoseconds and loses its
// fraction, so "1.5" gives 1ns here although Int refuses the same text.
TEST(LayeredConfigGetters, Duration) {
  CheckConversions<Nanos>(
      {
          {"30s", 30s},
          {"1h", 1h},
          {"1m30s", 90s},
          {Nanos(5min), 5min},
          {3600, 3600ns},  // a bare number counts nanoseconds
          {"3600", 3600ns},
          {"1.5", 1ns},
          {2.5, 2ns},
          {true, 1ns},
          {"abc", std::nullopt},
          {"", std::nullopt},
          {L{"30s"}, std::nullopt},
      },
      [](const LayeredConfig& c) { return c.Duration("k"); });
}

// Each of these kinds has a text form, so no row expects a failure. Large floats change to an
// exponent: 100000.0 prints in full and 1e6 as "1e+06". Map entries print in key order, which puts
// "a" before "b" however they were written.
TEST(LayeredConfigGetters, String) {
  CheckConversions<std::string>(
      {
          {"text", "text"},
          {"", ""},
          {8080, "8080"},
          {true, "true"},
          {2.5, "2.5"},
          {1e6, "1e+06"},
          {100000.0, "100000"},
          {Nanos(90s), "1m30s"},
          {L{"a", 1}, "[a 1]"},
          {M{{"b", 2}, {"a", "x"}}, "map[a:x b:2]"},
      },
      [](const LayeredConfig& c) { return c.String("k"); });
}

// Text is split at white space, not at commas, and an empty text gives an empty slice, not an
// error. A lone number becomes a slice of one. StringMap accepts a real map or text holding a JSON
// object, so "a=1" fails.
TEST(LayeredConfigGetters, StringSliceAndMap) {
  CheckConversions<Strings>(
      {
          {L{"a", "b"}, Strings{"a", "b"}},
          {L{1, 2.5, true}, Strings{"1", "2.5", "true"}},
          {"stdout", Strings{"stdout"}},
          {" a  b\tc ", Strings{"a", "b", "c"}},
          {"", Strings{}},
          {8080, Strings{"8080"}},
          {M{{"a", 1}}, std::nullopt},
      },
      [](const LayeredConfig& c) { return c.StringSlice("k"); });
  CheckConversions<M>(
      {
          {M{{"a", 1}}, M{{"a", 1}}},
          {R"({"a": "x", "b": 2})", M{{"a", "x"}, {"b", 2}}},
          {"a=1", std::nullopt},
          {L{1}, std::nullopt},
      },
      [](const LayeredConfig& c) { return c.StringMap("k"); });
}

TEST(LayeredConfigGetters, UnsetKeyIsZeroWithNotFound) {
  EnvScope env;
  LayeredConfig cfg;
  cfg.Set("server.host", "h");
  cfg.Set("server.none", Value());  // null reads as unset
  // The keys cover four ways to be absent: a missing leaf in an existing section, a null value, a
  // path that goes on below the plain value "h", and a key with no section at all.
  for (const char* key : {"server.port", "server.none", "server.host.sub", "missing"}) {
    EXPECT_FALSE(cfg.IsSet(key)) << key;
    EXPECT_FALSE(cfg.Get(key)) << key;
    std::string want = std::string("configuration key not found: ") + key;
    EXPECT_EQ(cfg.String(key).error().Message(), want);
    EXPECT_EQ(cfg.Int(key).error().Message(), want);
    EXPECT_EQ(cfg.Int64(key).error().Message(), want);
    EXPECT_EQ(cfg.Float64(key).error().Message(), want);
    EXPECT_EQ(cfg.Bool(key).error().Message(), want);
    EXPECT_EQ(cfg.Duration(key).error().Message(), want);
    EXPECT_EQ(cfg.StringSlice(key).error().Message(), want);
    EXPECT_EQ(cfg.StringMap(key).error().Message(), want);
  }
  // ValueOrZero drops the error, so a caller using it cannot tell an unset key from a stored 0.
  EXPECT_EQ(ValueOrZero(cfg.Int("server.port")), 0);
}

TEST(LayeredConfig, KeysAreCaseInsensitive) {
  LayeredConfig cfg;
  cfg.Set("Server.Port", 8080);
  // Keys inside a map given to Set are lower-cased too, not just the path, so Client_ID is found
  // as auth.client_id.
  cfg.Set("AUTH", M{{"Client_ID", "abc"}});
  EXPECT_EQ(ValueOrZero(cfg.Int("SERVER.port")), 8080);
  EXPECT_EQ(ValueOrZero(cfg.String("auth.CLIENT_ID")), "abc");
  EXPECT_TRUE(cfg.IsSet("server"));
  EXPECT_EQ(ValueOrZero(cfg.StringMap("server")), (M{{"port", 8080}}));
}

// Reads server.port and server.host after loading a file (when given) and the environment.
TEST(LayeredConfig, PrecedenceOfShortFormFileImplicitForm) {
  // A short-form variable such as MCP_SERVER_PORT is loaded by the environment source and beats
  // the file. The implicit form has one more underscore, MCP__SERVER_PORT, and answers only when
  // neither of the others gives the key. So 9090 beats 8080, and 8080 beats 7070.
  struct Case {
    const char* name;
    bool file;  // server: {host: filehost, port: 8080}
    const char* shortForm;
    const char* implicitForm;
    int wantPort;
  } cases[] = {
      {"file only", true, nullptr, nullptr, 8080},
      {"short form over file", true, "9090", nullptr, 9090},
      {"file over implicit form", true, nullptr, "7070", 8080},
      {"implicit form alone", false, nullptr, "7070", 7070},
      {"short form over implicit form", false, "9090", "7070", 9090},
      {"all three", true, "9090", "7070", 9090},
      {"nothing", false, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    EnvScope env;
    WorkDir dir;
    // A null form leaves the variable unset, which is a different case from setting it to an empty
    // text.
    if (c.shortForm) env.Set("MCP_SERVER_PORT", c.shortForm);
    if (c.implicitForm) env.Set("MCP__SERVER_PORT", c.implicitForm);
    auto cfg = NewLayeredConfig();
    if (c.file) {
      auto file = NewFileSource(dir.Write("c.yaml", "server:\n  host: filehost\n  port: 8080\n"));
      ASSERT_TRUE(file.ok());
      cfg->RegisterSource(*file);
    }
    cfg->RegisterSource(NewEnvSource("MCP_"));
    ASSERT_FALSE(cfg->Load()) << c.name;
    EXPECT_EQ(ValueOrZero(cfg->Int("server.port")), c.wantPort) << c.name;
    // A short-form variable replaces its own key only: the file's other keys of the section stay.
    EXPECT_EQ(ValueOrZero(cfg->String("server.host")), c.file ? "filehost" : "") << c.name;
  }
}

// The implicit variable is found from the key: dots and underscores both become "_", so
// auth.client_id reads MCP__AUTH_CLIENT_ID. The short form works the other way and splits the
// variable name at each "_", so it cannot reach a key that contains an underscore unless a mapping
// names it.
TEST(LayeredConfig, ImplicitFormReadsKeysWithUnderscores) {
  EnvScope env;
  env.Set("MCP__AUTH_CLIENT_ID", "from-env");
  env.Set("MCP__EXECUTION_URL", "http://exec:8090");
  env.Set("MCP__SESSION_TTL", "3600");
  env.Set("MCP__VAULT_NAMESPACE", "");          // empty counts as unset
  env.Set("MCP_AUTH_CLIENT_ID", "short-form");  // gives auth.client.id, which is another key
  auto cfg = NewLayeredConfig();
  cfg->RegisterSource(NewEnvSource("MCP_"));
  ASSERT_FALSE(cfg->Load());

  EXPECT_EQ(ValueOrZero(cfg->String("auth.client_id")), "from-env");
  EXPECT_EQ(ValueOrZero(cfg->String("auth.client.id")), "short-form");
  EXPECT_EQ(ValueOrZero(cfg->String("execution_url")), "http://exec:8090");
  EXPECT_EQ(cfg->Get("session_ttl"), Value("3600"));  // untyped text
  // The bare number counts nanoseconds, so 3600 here is not an hour; the variable would need
  // "3600s" or "1h" for that.
  EXPECT_EQ(ValueOrZero(cfg->Duration("session_ttl")), 3600ns);
  EXPECT_FALSE(cfg->IsSet("vault.namespace"));
}

TEST(LayeredConfig, ALeafShadowsTheEnvironmentBelowIt) {
  EnvScope env;
  env.Set("MCP__SERVER_PORT", "7070");
  auto cfg = NewLayeredConfig();
  cfg->RegisterSource(NewEnvSource("MCP_"));
  ASSERT_FALSE(cfg->Load());
  EXPECT_EQ(ValueOrZero(cfg->Int("server.port")), 7070);
  cfg->Set("server", "plain");
  EXPECT_FALSE(cfg->IsSet("server.port"));
}

// The bound variable does not need the source's prefix, since the mapping gives its full name.
TEST(LayeredConfig, MappingBindsAVariableToAKey) {
  EnvScope env;
  env.Set("CUSTOM_CLIENT", "bound");
  auto cfg = NewLayeredConfig();
  cfg->RegisterSource(NewEnvSource("MCP_", {{"auth.client_id", "CUSTOM_CLIENT"}}));
  ASSERT_FALSE(cfg->Load());
  EXPECT_EQ(ValueOrZero(cfg->String("auth.client_id")), "bound");

  // An empty key is refused only when Load binds the mapping, not at registration. The message
  // shows nothing between "to" and the colon because the key is empty.
  auto bad = NewLayeredConfig();
  bad->RegisterSource(NewEnvSource("MCP_", {{"", "CUSTOM_CLIENT"}}));
  EXPECT_EQ(bad->Load().Message(),
            "failed to load from source: failed to bind environment variable CUSTOM_CLIENT to : "
            "missing key to bind to");
}

// Delivers a fixed map, or fails with a given error before it touches the target. It merges
// instead of assigning, so values from earlier sources are kept.
class StaticSource : public Source {
 public:
  StaticSource(Value::Map values, Error err = {}) : values_(std::move(values)), err_(err) {}
  Error Load(Value::Map& target) override {
    if (err_) return err_;
    mergeMapValues(target, values_);
    return {};
  }

 private:
  Value::Map values_;
  Error err_;
};

// Both maps end in one section although the first writes "Server" and the second "server". The
// later source replaces port 1 with 2, and host "a" remains from the earlier one.
TEST(LayeredConfig, LoadsOtherSourcesInOrderAndStopsAtTheFirstFailure) {
  auto cfg = NewLayeredConfig();
  cfg->RegisterSource(std::make_shared<StaticSource>(M{{"Server", M{{"Host", "a"}, {"port", 1}}}}));
  cfg->RegisterSource(std::make_shared<StaticSource>(M{{"server", M{{"port", 2}}}}));
  ASSERT_FALSE(cfg->Load());
  EXPECT_EQ(ValueOrZero(cfg->String("server.host")), "a");
  EXPECT_EQ(ValueOrZero(cfg->Int("server.port")), 2);

  auto boom = NewError("boom");
  auto failing = NewLayeredConfig();
  failing->RegisterSource(std::make_shared<StaticSource>(M{}, boom));
  failing->RegisterSource(std::make_shared<StaticSource>(M{{"late", 1}}));
  auto err = failing->Load();
  EXPECT_EQ(err.Message(), "failed to load from source: boom");
  // The added prefix must not hide the cause: callers can still recognise the original error with
  // Is.
  EXPECT_TRUE(Is(err, boom));
  // The second source was never loaded, so the failure ended the load at once.
  EXPECT_FALSE(failing->IsSet("late"));
}

// Turns any callable into a Validator, which lets a test record calls and choose the result.
class FuncValidator : public Validator {
 public:
  FuncValidator(std::string name, std::function<Error(const Value&)> f)
      : name_(std::move(name)), f_(std::move(f)) {}
  std::string Description() const override { return name_; }
  Error Validate(const Value& v) const override { return f_(v); }

 private:
  std::string name_;
  std::function<Error(const Value&)> f_;
};

TEST(LayeredConfig, RunsValidatorsAfterLoading) {
  std::vector<std::string> calls;
  // The validators hold a reference to calls, so calls is declared before the stores that run
  // them. The name and the result are copied because the parameters are gone once record returns.
  auto record = [&](std::string name, Error result) {
    return std::make_shared<FuncValidator>(name, [&calls, name, result](const Value&) {
      calls.push_back(name);
      return result;
    });
  };
  auto tooLow = NewError("port too low");

  auto cfg = NewLayeredConfig();
  cfg->RegisterSource(std::make_shared<StaticSource>(M{{"server", M{{"port", 80}}}}));
  cfg->AddValidator("server.port", record("first", {}));
  cfg->AddValidator("server.port", record("second", tooLow));
  cfg->AddValidator("server.port", record("third", {}));
  auto err = cfg->Load();
  EXPECT_EQ(err.Message(), "validation failed for key 'server.port': port too low");
  EXPECT_TRUE(Is(err, tooLow));
  // Validators of one key run in the order they were added, and the first error stops the rest, so
  // "third" is not called.
  EXPECT_EQ(calls, (Strings{"first", "second"}));

  auto missing = NewLayeredConfig();
  missing->AddValidator("redis.address", record("never", {}));
  // A validator makes its key required: even with no source registered, Load fails when the key is
  // unset.
  EXPECT_EQ(missing->Load().Message(),
            "configuration key not found during validation: redis.address");
  missing->Set("redis.address", "127.0.0.1:6379");
  // Set does not need another Load; Validate checks the store as it stands now, and the last
  // recorded name shows that the validator ran.
  EXPECT_FALSE(missing->Validate());
  EXPECT_EQ(calls.back(), "never");
}

// Two maps under one key are merged at every depth, so cors keeps max_age and gains
// allow_credentials. In every other pairing the source wins outright: the list {1, 2} becomes {3}
// and is not appended to, and a map and a plain value replace each other.
TEST(MergeMapValues, MergesMapsAndReplacesEverythingElse) {
  M target{
      {"server", M{{"host", "h"}, {"port", 1}, {"cors", M{{"max_age", 5}}}}},
      {"list", L{1, 2}},
      {"scalar", "s"},
      {"section", M{{"a", 1}}},
  };
  M source{
      {"server", M{{"port", 2}, {"cors", M{{"allow_credentials", true}}}}},
      {"list", L{3}},
      {"scalar", M{{"now", "map"}}},
      {"section", "now scalar"},
      {"new", 1},
  };
  mergeMapValues(target, source);
  M want{
      {"server",
       M{{"host", "h"}, {"port", 2}, {"cors", M{{"max_age", 5}, {"allow_credentials", true}}}}},
      {"list", L{3}},
      {"scalar", M{{"now", "map"}}},
      {"section", "now scalar"},
      {"new", 1},
  };
  EXPECT_EQ(Value(target), Value(want));
}

}  // namespace
}  // namespace quorvex::common::config
