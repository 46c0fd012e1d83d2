// The process's open-file limit: every client connection is a descriptor.
#pragma once

#include <cstddef>

namespace quorvex::common::runtime {

// Raises the soft open-file limit to the hard one (a common soft default of 1024 would refuse
// connections long before the server's own cap) and returns the soft limit then in force; 0 when
// it cannot be read.
std::size_t RaiseOpenFileLimit();

// The soft open-file limit in force; 0 when it cannot be read, or unlimited.
std::size_t OpenFileLimit();

}  // namespace quorvex::common::runtime
