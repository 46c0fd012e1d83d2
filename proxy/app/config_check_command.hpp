// `quorvex-proxy -check-config FILE`: the configuration check as a command, for operators before
// a restart and for the service unit before each start.
#pragma once

#include <ostream>
#include <string>

namespace quorvex::proxy::app {

// Checks the file with the process's environment. Prints the warnings and errors to `err`, one
// per line, and "configuration FILE is valid" to `out` when there is no error. Returns the exit
// status: 0 when valid, 1 otherwise.
int RunConfigCheck(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace quorvex::proxy::app
