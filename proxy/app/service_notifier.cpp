#include "proxy/app/service_notifier.hpp"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace quorvex::proxy::app {

void ServiceNotifier::send(std::string_view message) const {
  // A manager that cannot be told is no reason to stop serving: the result is not used.
  (void)sd_notify(0, std::string(message).c_str());
}

void ServiceNotifier::Status(std::string_view text) const {
  // One line: a line feed would start another assignment of the message.
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  send("STATUS=" + line);
}

void ServiceNotifier::Ready() const {
  send("READY=1\nSTATUS=Serving");
}

void ServiceNotifier::Stopping(common::Nanos bound) const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
  send(fmt::format("STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC={}", us));
}

}  // namespace quorvex::proxy::app
