// The server record shared by the registry, the lifecycle events and Consul discovery, and the
// payloads of the lifecycle events.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.hpp"
#include "common/utils/time.hpp"
#include "common/vault/secret_template.hpp"

namespace quorvex::proxy::model {

struct ServerStartedEvent {
  std::string ID;                                   // "id"
  std::string Name;                                 // "name"
  bool IsAvailable = false;                         // "is_available"
  std::optional<common::SystemTime> LastHeartbeat;  // "last_heartbeat" (zero time when absent)
  std::vector<std::string> Groups;                  // "groups", left out when empty
  std::vector<std::string> EndpointURLs;            // "endpoint_urls", left out when empty
  bool RequiresSecrets = false;                     // "requires_secrets", left out when false
  std::string SecretsRequiredFor;                   // "secrets_required_for", left out when empty
  bool IsQuorvexInstance = false;                   // "is_quorvex_instance", always written
  std::optional<common::vault::SecretTemplate>
      SecretTemplate;                      // "secret_template", left out when absent
  std::optional<bool> HasRequiredSecrets;  // "has_required_secrets", left out when absent
  std::optional<bool> Enabled;             // "enabled", left out when absent
  std::optional<std::vector<std::string>>
      Adapters;                                 // "adapters", always written (null when absent)
  std::vector<std::string> ConfiguredAdapters;  // "configured_adapters", left out when empty
};

// Payload of "execution.server.started".
struct ServerMessage {
  ServerStartedEvent Server;  // "server"
};

struct ServerStopEvent {
  std::string ID;                               // "id"
  std::string Name;                             // "name"
  std::optional<common::SystemTime> StoppedAt;  // "stopped_at"
};

// Payload of "execution.server.stopped".
struct ServerStopMessage {
  ServerStopEvent Server;  // "server"
};

boost::json::value ToJson(const ServerStartedEvent& s);
boost::json::value ToJson(const ServerMessage& m);
boost::json::value ToJson(const ServerStopEvent& s);
boost::json::value ToJson(const ServerStopMessage& m);
common::Error FromJson(const boost::json::value& j, ServerStartedEvent& out);
common::Error FromJson(const boost::json::value& j, ServerMessage& out);
common::Error FromJson(const boost::json::value& j, ServerStopEvent& out);
common::Error FromJson(const boost::json::value& j, ServerStopMessage& out);

boost::json::value ToJson(const std::vector<ServerStartedEvent>& list);
common::Error FromJson(const boost::json::value& j, std::vector<ServerStartedEvent>& out);

}  // namespace quorvex::proxy::model
