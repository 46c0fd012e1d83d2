// Tells the service manager (systemd, for a unit of Type=notify) how the process is doing: its
// status while it waits for its dependencies, that it is ready once it listens, and that it is
// stopping, with how long the stop may take. Without a service manager (no NOTIFY_SOCKET in the
// environment) every call does nothing.
#pragma once

#include <string_view>

#include "common/utils/duration.hpp"

namespace quorvex::proxy::app {

class ServiceNotifier {
 public:
  // A free-form status line, shown by `systemctl status`.
  void Status(std::string_view text) const;
  // The proxy serves: start-up is complete.
  void Ready() const;
  // The stop has begun and ends within `bound`, which extends the manager's stop timeout when
  // that is shorter.
  void Stopping(common::Nanos bound) const;

 private:
  void send(std::string_view message) const;
};

}  // namespace quorvex::proxy::app
