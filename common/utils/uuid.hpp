// Random (version 4) UUIDs in their 36-character text form.
#pragma once

#include <string>

namespace quorvex::common {

// Drawn from a generator seeded once per thread from the system's entropy source.
std::string NewUUID();

}  // namespace quorvex::common
