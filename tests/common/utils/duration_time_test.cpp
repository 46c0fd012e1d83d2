/*
 * Checks the text forms of durations and timestamps in both directions, each against tables or
 * fixed instants with known results. Timestamps are also written and read back, including the two
 * ends of the range, where out-of-range input is clamped instead of refused.
 */
#include <gtest/gtest.h>

#include "common/utils/duration.hpp"
#include "common/utils/time.hpp"

namespace quorvex::common {
namespace {

using namespace std::chrono_literals;

// Leading units that are zero are left out, but those after the first one written stay: 1h becomes
// "1h0m0s". Below one second a single smaller unit is used, with a fraction where needed, as in
// 1500ns.
TEST(Duration, FormatsLikeTheLogLines) {
  struct Case {
    Nanos d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},   {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"}, {90s, "1m30s"}, {3min + 4ms, "3m0.004s"},
      {1h, "1h0m0s"},   {-2s, "-2s"},   {1h + 2min + 3s + 5ms, "1h2m3.005s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

// A number needs a unit, with a bare "0" as the exception, so "3600" is refused. Digits may be
// missing after the point but not on both sides: "1.s" is one second, ".s" is nothing.
TEST(Duration, Parses) {
  struct Case {
    const char* text;
    std::optional<Nanos> d;
  } cases[] = {
      {"30s", 30s},          {"5m", 5min},        {"1h", 1h},           {"1.5s", 1500ms},
      {"2h45m", 2h + 45min}, {"300ms", 300ms},    {"-1.5h", -90min},    {"0", 0ns},
      {"10us", 10us},        {"1\xC2\xB5s", 1us}, {"", std::nullopt},   {"3600", std::nullopt},
      {"1x", std::nullopt},  {"s", std::nullopt}, {".s", std::nullopt}, {"1.s", 1s},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.d) << c.text;
}

TEST(Time, Rfc3339NanoRoundTrip) {
  // The 123450 microseconds are .123450 of a second, written as .12345 because trailing zeros are
  // dropped. A whole second gets no fraction at all.
  auto t = SystemTime(std::chrono::seconds(1700000000)) + std::chrono::microseconds(123450);
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12345Z");
  EXPECT_EQ(FormatRFC3339Nano(SystemTime(std::chrono::seconds(1700000000))),
            "2023-11-14T22:13:20Z");
  EXPECT_EQ(ParseRFC3339("2023-11-14T22:13:20.12345Z"), t);
  // The offset is taken off to reach UTC: 23:13:20 at +01:00 is 22:13:20Z, the same instant as
  // above.
  EXPECT_EQ(ParseRFC3339("2023-11-14T23:13:20.12345+01:00"), t);
  EXPECT_FALSE(ParseRFC3339("2023-11-14 22:13:20Z"));
  EXPECT_FALSE(ParseRFC3339("yesterday"));
}

// Every year RFC 3339 can write is read; beyond the span that nanoseconds since the epoch hold
// (1678 to 2261) the time becomes the nearest one held, so it still orders as far past or future.
TEST(Time, Rfc3339AcceptsEveryFourDigitYear) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* text;
    std::optional<SystemTime> want;
  };
  // The 1677 and 2262 rows lie only minutes outside the range, so they pin where clamping begins.
  // The 1678 and 2261 rows lie inside it and must come back exact.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", SystemTime::min()},
      {"0001-01-01T00:00:01Z", SystemTime::min()},
      {"1677-09-21T00:00:00Z", SystemTime::min()},
      {"2262-04-12T00:00:00Z", SystemTime::max()},
      {"9999-12-31T23:59:59.999999999+14:00", SystemTime::max()},
      {"1678-01-01T00:00:00Z", SystemTime(std::chrono::seconds(-9214560000))},
      {"2261-12-31T23:59:59Z", SystemTime(std::chrono::seconds(9214646399))},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, *c.want) << c.text;
  }
  EXPECT_LT(*ParseRFC3339("0001-01-01T00:00:01Z"), now);
  EXPECT_GT(*ParseRFC3339("9999-12-31T23:59:59Z"), now);
  // What is written for a clamped time reads back as the same time.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(SystemTime::min())), SystemTime::min());
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(SystemTime::max())), SystemTime::max());
}

}  // namespace
}  // namespace quorvex::common
