#include <gtest/gtest.h>

#include "common/utils/duration.hpp"
#include "common/utils/time.hpp"

namespace quorvex::common {
namespace {

using namespace std::chrono_literals;

TEST(Duration, FormatsLikeTheLogLines) {
  struct Case {
    Nanos d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},         {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"},     {90s, "1m30s"},       {3min + 4ms, "3m0.004s"},
      {1h, "1h0m0s"},       {-2s, "-2s"},         {1h + 2min + 3s + 5ms, "1h2m3.005s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

TEST(Duration, Parses) {
  struct Case {
    const char* text;
    std::optional<Nanos> d;
  } cases[] = {
      {"30s", 30s},       {"5m", 5min},         {"1h", 1h},           {"1.5s", 1500ms},
      {"2h45m", 2h + 45min}, {"300ms", 300ms},  {"-1.5h", -90min},    {"0", 0ns},
      {"10us", 10us},     {"1\xC2\xB5s", 1us},  {"", std::nullopt},   {"3600", std::nullopt},
      {"1x", std::nullopt}, {"s", std::nullopt}, {".s", std::nullopt}, {"1.s", 1s},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.d) << c.text;
}

TEST(Time, Rfc3339NanoRoundTrip) {
  auto t = SystemTime(std::chrono::seconds(1700000000)) + std::chrono::microseconds(123450);
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12345Z");
  EXPECT_EQ(FormatRFC3339Nano(SystemTime(std::chrono::seconds(1700000000))),
            "2023-11-14T22:13:20Z");
  EXPECT_EQ(ParseRFC3339("2023-11-14T22:13:20.12345Z"), t);
  EXPECT_EQ(ParseRFC3339("2023-11-14T23:13:20.12345+01:00"), t);
  EXPECT_FALSE(ParseRFC3339("2023-11-14 22:13:20Z"));
  EXPECT_FALSE(ParseRFC3339("yesterday"));
}

}  // namespace
}  // namespace quorvex::common
