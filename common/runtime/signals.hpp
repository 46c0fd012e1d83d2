// Waiting for the operating system to ask the process to stop.
#pragma once

#include <string>

namespace quorvex::common::runtime {

// Blocks the calling thread until SIGINT or SIGTERM arrives and returns its number. Every other
// waiter in the process (each with its own signal set) is told as well; later signals are
// absorbed and do not end the process.
int WaitForTerminationSignal();

// "interrupt" for SIGINT, "terminated" for SIGTERM, "signal N" otherwise.
std::string SignalName(int signal);

}  // namespace quorvex::common::runtime
