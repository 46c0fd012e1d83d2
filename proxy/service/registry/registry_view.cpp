/*
 * Builds the read request for a list answer and judges, from the switches that were read, whether
 * a server is on.
 */
#include "proxy/service/registry/registry_view.hpp"

namespace quorvex::proxy::service {

bool RegistryView::IsServerEnabled(std::string_view serverID) const {
  if (!Preferences) return true;
  auto it = Preferences->DisabledServers.find(std::string(serverID));
  // Off only if an entry exists and holds true; a stored false counts as on.
  return it == Preferences->DisabledServers.end() || !it->second;
}

ViewRequest ListView(std::string_view userID, bool tools, bool prompts, bool resources,
                     bool resourceTemplates) {
  ViewRequest want;
  want.Servers = true;
  want.Preferences = true;
  want.UserID = std::string(userID);
  // Each flag requests the shared list and the user's own; an empty `userID` makes the reader skip
  // the latter.
  want.Tools = want.UserTools = tools;
  want.Prompts = want.UserPrompts = prompts;
  want.Resources = want.UserResources = resources;
  want.ResourceTemplates = want.UserResourceTemplates = resourceTemplates;
  return want;
}

}  // namespace quorvex::proxy::service
