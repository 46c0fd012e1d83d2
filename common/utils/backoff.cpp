/*
 * Computes retry pauses in floating point: one function grows and caps the pause, the other
 * spreads a given pause at random.
 */
#include "common/utils/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace quorvex::common {

Nanos ExponentialBackoff(Nanos initial, double factor, int retry, Nanos max) {
  const double pause = static_cast<double>(initial.count()) * std::pow(factor, std::max(retry, 0));
  // With initial 100 ms, factor 2 and max 1 s, retry 3 gives 800 ms and retry 4 would give 1.6 s,
  // so max is returned.
  if (pause >= static_cast<double>(max.count())) return max;
  return Nanos(static_cast<Nanos::rep>(pause));
}

Nanos Jitter(Nanos pause, double below, double above) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const double p = static_cast<double>(pause.count());
  std::uniform_real_distribution<double> spread(p * (1 - below), p * (1 + above));
  return Nanos(static_cast<Nanos::rep>(spread(rng)));
}

}  // namespace quorvex::common
