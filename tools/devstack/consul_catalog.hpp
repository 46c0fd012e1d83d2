// The state of the Consul stand-in: one agent on one node, its registered service instances and
// their health checks.
//
// Checks: a TTL check turns "critical" ("TTL expired") when its time passes without an update;
// an HTTP check is probed by `ConsulHttpChecker`; a check with neither keeps the status it was
// registered with (or set to) until it is updated, which tests use to flip instances directly.
// New checks start "critical" unless the registration gives a "Status", as in Consul.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::devstack {

struct ConsulCheckDefinition {
  std::string CheckID;  // "service:<service id>" (":<n>" for several) when empty
  std::string Name;     // "Service '<name>' check" when empty
  std::string Status;   // "passing", "warning" or "critical"; "critical" when empty
  std::string Notes;
  common::Nanos TTL{0};
  std::string HTTP;           // URL probed with GET
  common::Nanos Interval{0};  // between HTTP probes; 10 seconds when zero
  common::Nanos Timeout{0};   // of one HTTP probe; 10 seconds when zero
};

struct ConsulRegistration {
  std::string ID;  // the service name when empty
  std::string Name;
  std::vector<std::string> Tags;
  std::string Address;
  int Port = 0;
  std::map<std::string, std::string> Meta;
  std::vector<ConsulCheckDefinition> Checks;
};

// Decodes the body of an agent service registration. Member names are matched without regard to
// case ("Name", "name"), as Consul's own decoder does.
common::Result<ConsulRegistration> ParseRegistration(const boost::json::object& body);
// Nonzero durations are Go duration text ("10s", "1m30s").
common::Result<ConsulCheckDefinition> ParseCheckDefinition(const boost::json::object& body);

bool ValidCheckStatus(std::string_view status);

struct ConsulCheck {
  std::string CheckID;
  std::string Name;
  std::string Status;
  std::string Notes;
  std::string Output;
  std::string ServiceID;
  std::string ServiceName;
  std::vector<std::string> ServiceTags;
  std::string Type;  // "ttl", "http" or ""
  std::uint64_t CreateIndex = 0;
  std::uint64_t ModifyIndex = 0;
};

struct ConsulService {
  std::string ID;
  std::string Service;
  std::vector<std::string> Tags;
  std::string Address;
  int Port = 0;
  std::map<std::string, std::string> Meta;
  std::uint64_t CreateIndex = 0;
  std::uint64_t ModifyIndex = 0;
};

struct ConsulHealthEntry {
  ConsulService Service;
  std::vector<ConsulCheck> Checks;
};

struct ConsulHttpProbe {
  std::string CheckID;
  std::string URL;
  common::Nanos Timeout{0};
};

// "Unknown service ID" and "Unknown check ID" errors, for 404 answers.
extern const common::Error ErrConsulNotFound;

class ConsulCatalog {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds the instance, replacing one with the same ID together with its checks.
  common::Error Register(ConsulRegistration registration);
  common::Error Deregister(std::string_view service_id);
  // Sets a check's status and output; a TTL check's time starts again.
  common::Error UpdateCheck(std::string_view check_id, std::string_view status, std::string output);

  // Service name → the tags of its instances (sorted, each once); always holds "consul".
  std::map<std::string, std::vector<std::string>> Services() const;
  // The instances of `service` with their checks (TTL expiry applied), in registration order.
  std::vector<ConsulHealthEntry> Health(std::string_view service) const;
  // Every instance by its ID.
  std::vector<ConsulService> Instances() const;
  // Raised by every change; answers carry it as "X-Consul-Index".
  std::uint64_t Index() const;

  // The HTTP checks due at `now`; each is not due again before its interval has passed.
  std::vector<ConsulHttpProbe> DueProbes(Clock::time_point now);

 private:
  struct CheckState {
    ConsulCheck Check;
    common::Nanos TTL{0};
    Clock::time_point TTLDeadline;
    std::string HTTP;
    common::Nanos Interval{0};
    common::Nanos Timeout{0};
    Clock::time_point NextProbe;
  };
  struct Instance {
    ConsulService Service;
    std::vector<CheckState> Checks;
  };

  ConsulCheck Effective(const CheckState& state, Clock::time_point now) const;

  mutable std::mutex mu_;
  std::uint64_t index_ = 1;
  std::vector<Instance> instances_;  // registration order
};

}  // namespace quorvex::devstack
