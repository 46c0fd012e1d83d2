// The road of a forwarded call before it leaves the process: which registry parts it reads, the
// server that owns the item it names, whether the caller may use that server, and the instance
// that serves the session. Pure steps over what the request read: no Redis, no socket.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/jsonrpc.hpp"
#include "proxy/model/server.hpp"
#include "proxy/service/registry/registry_view.hpp"

namespace quorvex::proxy::handler {

// `resources/subscribe` and `resources/unsubscribe`: forwarded, to the resource's server, when
// upstream sessions are bound (a subscription lives as long as its upstream session).
bool IsSubscription(std::string_view method);

// What a forwarded call reads of the registry: the servers, the user's switches, and the shared
// and own lists of the call's kind (none for a method without a kind).
service::ViewRequest CallView(std::string_view method, std::string_view userID);

struct CallRoute {
  enum class Refusal {
    None,
    NoOwner,      // no server has the item (or the request names none)
    NotCached,    // the owner is missing from the server list
    GroupDenied,  // the owner serves groups the caller is in none of
    Disabled,     // the caller switched the owner off
  };
  Refusal Refused = Refusal::None;
  // The owner's name, once one was found.
  std::string Name;
  // The owner's record, in the view, when the call may go.
  const model::ServerStartedEvent* Server = nullptr;
  // Why the request names no item, for the log (empty when it names one).
  std::string_view Malformed;
};

// The server that owns the tool, prompt or resource a call names (a read's URI that no server
// lists: the first resource template that produces it; a completion: the prompt, resource
// template or resource its reference names), over a view that holds the servers, the switches
// and both lists of the call's kind; `callerGroups` are those of the token making the call.
CallRoute RouteCall(const common::protocol::Request& req, const service::RegistryView& view,
                    const std::vector<std::string>& callerGroups);

// The MCP endpoint of the instance a session keeps reaching while the instance list stays the
// same (a hash over the session id's code points): the instance URL with one "/mcp" ending
// dropped, then "/mcp" appended. `instances` is not empty.
std::string InstanceURL(std::string_view sessionID, const std::vector<std::string>& instances);

}  // namespace quorvex::proxy::handler
