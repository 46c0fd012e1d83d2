// The pauses between the attempts of a retried operation: an exponential ceiling and a random
// spread, so that many clients retrying the same thing do not retry in step.
#pragma once

#include "common/utils/duration.hpp"

namespace quorvex::common {

// The pause before retry number `retry` + 1 (0: the first retry): `initial` × `factor`^`retry`,
// at most `max`. Capped before it is converted, so a large `retry` cannot overflow; a negative
// `retry` counts as 0.
Nanos ExponentialBackoff(Nanos initial, double factor, int retry, Nanos max);

// `pause` moved at random within [pause × (1 − `below`), pause × (1 + `above`)]: (1, 0) picks
// anywhere up to the pause, (0.1, 0.1) moves it by up to a tenth either way.
Nanos Jitter(Nanos pause, double below, double above);

}  // namespace quorvex::common
