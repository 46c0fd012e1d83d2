// Call stacks for log entries.
#pragma once

#include <string>

namespace quorvex::common::logger {

// The calling thread's stack from the frame that `caller_return` returns into, outwards: for each
// frame the function, then a tab and "file:line" on the next line when the debug information has
// them. The logger's own frames, above that one, are left out. When `caller_return` is not on the
// stack the whole stack is written.
std::string CaptureStack(const void* caller_return);

}  // namespace quorvex::common::logger
