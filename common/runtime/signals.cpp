#include "common/runtime/signals.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>

namespace quorvex::common::runtime {

int WaitForTerminationSignal() {
  // Kept for the life of the process on purpose: while the set stays registered, a second
  // signal during shutdown is absorbed instead of ending the process.
  static auto* io = new boost::asio::io_context(1);
  static auto* set = new boost::asio::signal_set(*io, SIGINT, SIGTERM);
  int received = 0;
  set->async_wait([&](const boost::system::error_code& ec, int signal) {
    if (!ec) received = signal;
  });
  io->restart();
  io->run();
  return received;
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace quorvex::common::runtime
