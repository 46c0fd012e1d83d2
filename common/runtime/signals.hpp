// Waiting for the operating system to ask the process to stop.
#pragma once

#include <string>

namespace quorvex::common::runtime {

// Starts catching SIGINT and SIGTERM for `WaitForTerminationSignal`. Called before anything else
// in the process watches these signals, so that a signal arriving during start-up (when another
// component may already watch it) is kept for the wait instead of being missed. Idempotent.
void CatchTerminationSignals();

// Blocks the calling thread until SIGINT or SIGTERM arrives (or has arrived since
// `CatchTerminationSignals`) and returns its number. Every other waiter in the process (each with
// its own signal set) is told as well; later signals are absorbed and do not end the process.
int WaitForTerminationSignal();

// "interrupt" for SIGINT, "terminated" for SIGTERM, "signal N" otherwise.
std::string SignalName(int signal);

}  // namespace quorvex::common::runtime
