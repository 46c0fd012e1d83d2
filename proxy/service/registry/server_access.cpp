/*
 * Decides access from group lists alone, each check building on the one before and keeping no
 * state.
 */
#include "proxy/service/registry/server_access.hpp"

namespace quorvex::proxy::service {

bool SharesGroup(const std::vector<std::string>& serverGroups,
                 const std::vector<std::string>& userGroups) {
  for (const auto& g : serverGroups) {
    for (const auto& u : userGroups) {
      if (g == u) return true;
    }
  }
  return false;
}

bool MayUseServer(const model::ServerStartedEvent& server,
                  const std::vector<std::string>& userGroups) {
  return server.Groups.empty() || SharesGroup(server.Groups, userGroups);
}

bool SharedItemsVisible(const model::ServerStartedEvent* server, bool enabled,
                        const std::vector<std::string>& userGroups) {
  // The null test must come before the reads through `server`. Without user groups this is false
  // even for a server that `MayUseServer` opens to everyone.
  return !userGroups.empty() && server && server->IsAvailable && enabled &&
         MayUseServer(*server, userGroups);
}

}  // namespace quorvex::proxy::service
