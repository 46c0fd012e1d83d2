// An MCP client session as it is stored in Redis, and the elicitation it may have in progress.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.hpp"
#include "common/utils/time.hpp"

namespace quorvex::proxy::model {

// The question an upstream server asked the user and is waiting on.
struct ElicitationContext {
  std::string MCPServerID;
  // The exact upstream URL (ending in /mcp) of the call that produced the question.
  std::string MCPServerURL;
  // The upstream MCP session of that call.
  std::string MCPSessionID;
  common::SystemTime CreatedAt{};
  bool RequiresSecrets = false;
  // The `id` of the upstream elicitation/create request, of whatever JSON type it came with.
  std::optional<boost::json::value> PendingMCPCallRequestID;
};

struct Session {
  std::string ID;
  // The subject of the token that created the session.
  std::string UserID;
  common::SystemTime CreatedAt{};
  common::SystemTime LastActivity{};
  // CreatedAt plus the time to live, set once.
  common::SystemTime ExpiresAt{};
  std::vector<std::string> Groups;
  std::optional<ElicitationContext> Elicitation;
  // The `capabilities` the client declared in its `initialize`; absent when it sent none in this
  // session (sessions stored before they were kept have none either).
  std::optional<boost::json::object> ClientCapabilities;
};

boost::json::value ToJson(const ElicitationContext& e);
common::Error FromJson(const boost::json::value& j, ElicitationContext& out);
boost::json::value ToJson(const Session& s);
common::Error FromJson(const boost::json::value& j, Session& out);

}  // namespace quorvex::proxy::model
