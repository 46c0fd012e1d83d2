#include "common/runtime/signals.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>

namespace quorvex::common::runtime {

namespace {

struct TerminationSignals {
  // Kept for the life of the process on purpose: while the set stays registered, a second
  // signal during shutdown is absorbed instead of ending the process.
  boost::asio::io_context io{1};
  boost::asio::signal_set set{io, SIGINT, SIGTERM};
};

TerminationSignals& Signals() {
  static auto* signals = new TerminationSignals();
  return *signals;
}

}  // namespace

void CatchTerminationSignals() {
  (void)Signals();
}

int WaitForTerminationSignal() {
  auto& s = Signals();
  int received = 0;
  // A signal caught before this wait was queued by the set and completes it at once.
  s.set.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (!ec) received = signal;
  });
  s.io.restart();
  s.io.run();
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
