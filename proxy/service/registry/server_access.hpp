// Who may use a server and see its shared items: the group check and the visibility of shared
// items, one rule for the item lists, the user API and the call path.
#pragma once

#include <string>
#include <vector>

#include "proxy/model/server.hpp"

namespace quorvex::proxy::service {

// Whether the two lists have a group in common (exact text match).
bool SharesGroup(const std::vector<std::string>& serverGroups,
                 const std::vector<std::string>& userGroups);

// The group check: a server without groups is open to every user, one with groups to the
// members of at least one of them.
bool MayUseServer(const model::ServerStartedEvent& server,
                  const std::vector<std::string>& userGroups);

// Whether a user sees the shared items of a server: the server is cached (`server` not null),
// available, switched on for the user (`enabled`) and passes the group check. A user without
// groups sees no shared item.
bool SharedItemsVisible(const model::ServerStartedEvent* server, bool enabled,
                        const std::vector<std::string>& userGroups);

}  // namespace quorvex::proxy::service
