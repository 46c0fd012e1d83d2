/*
 * Reads and raises the soft descriptor limit by system calls, keeping no state of its own.
 */
#include "common/runtime/limits.hpp"

#include <sys/resource.h>

namespace quorvex::common::runtime {

std::size_t OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Reads the limit afresh, so a refused setrlimit yields the old value, not the hard one.
  return OpenFileLimit();
}

}  // namespace quorvex::common::runtime
