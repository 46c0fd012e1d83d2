/*
 * Checks the growing delay between retries against a table of exact results, and its random
 * variation by repeated draws, since a random value can only be held to a range.
 */
#include "common/utils/backoff.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quorvex::common {
namespace {

using namespace std::chrono_literals;

// The delay is initial times factor to the power of retry, cut at max: 100ms x 1.5^2 is 225ms. A
// negative retry counts as 0, and retry 1000 must give the ceiling although the product is far
// beyond what Nanos holds.
TEST(ExponentialBackoff, GrowsByTheFactorUpToTheCeiling) {
  struct Case {
    Nanos initial;
    double factor;
    int retry;
    Nanos max;
    Nanos want;
  };
  const Case cases[] = {
      {1s, 2, 0, 30s, 1s},        {1s, 2, 1, 30s, 2s},        {1s, 2, 4, 30s, 16s},
      {1s, 2, 5, 30s, 30s},       {1s, 2, 1000, 30s, 30s},    {500ms, 2, 3, 30s, 4s},
      {10ms, 2, 6, 640ms, 640ms}, {10ms, 2, 7, 640ms, 640ms}, {100ms, 1.5, 2, 1s, 225ms},
      {1s, 2, -3, 30s, 1s},       {0s, 2, 10, 30s, 0s},       {40s, 2, 0, 30s, 30s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExponentialBackoff(c.initial, c.factor, c.retry, c.max), c.want)
        << c.initial.count() << " x " << c.factor << "^" << c.retry;
  }
}

TEST(Jitter, StaysWithinItsSpreadAndVaries) {
  struct Case {
    double below, above;
    Nanos low, high;
  };
  const Case cases[] = {
      {1, 0, 0ms, 1000ms},
      {0.1, 0.1, 900ms, 1100ms},
      {0.5, 0, 500ms, 1000ms},
  };
  for (const auto& c : cases) {
    std::set<Nanos::rep> seen;
    for (int i = 0; i < 200; ++i) {
      const Nanos d = Jitter(1s, c.below, c.above);
      EXPECT_GE(d, c.low) << c.below << "/" << c.above;
      EXPECT_LE(d, c.high) << c.below << "/" << c.above;
      seen.insert(d.count());
    }
    // More than 100 distinct values in 200 draws rules out a constant result, which the range
    // checks alone would accept.
    EXPECT_GT(seen.size(), 100u) << c.below << "/" << c.above;
  }
  EXPECT_EQ(Jitter(1s, 0, 0), 1s);
}

}  // namespace
}  // namespace quorvex::common
