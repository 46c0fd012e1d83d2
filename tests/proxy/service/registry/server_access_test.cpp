/*
 * Checks the rules that decide whether a user may reach a server and see its shared items. Both
 * tests walk a table of cases and print the case name on failure, so one bad row does not hide the
 * others. The functions are called directly on records built here, without Redis or a cache.
 */
#include "proxy/service/registry/server_access.hpp"

#include <gtest/gtest.h>

namespace quorvex::proxy::service {
namespace {

using Groups = std::vector<std::string>;

model::ServerStartedEvent Server(Groups groups, bool available = true) {
  model::ServerStartedEvent s;
  s.Name = "alpha";
  s.ID = "srv-alpha";
  s.Groups = std::move(groups);
  s.IsAvailable = available;
  return s;
}

TEST(ServerAccess, GroupCheck) {
  struct Case {
    const char* name;
    Groups server, user;
    bool shares, mayUse;
  };
  // A server without groups is open to everyone, so the first two rows share no group and yet
  // allow use; the two answers differ only there.
  const Case cases[] = {
      {"open server, user without groups", {}, {}, false, true},
      {"open server, user with groups", {}, {"dev"}, false, true},
      {"one group in common", {"dev", "ops"}, {"ops"}, true, true},
      {"no group in common", {"dev"}, {"ops", "qa"}, false, false},
      {"grouped server, user without groups", {"dev"}, {}, false, false},
      {"exact text only", {"dev"}, {"Dev", "dev "}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharesGroup(c.server, c.user), c.shares) << c.name;
    EXPECT_EQ(MayUseServer(Server(c.server), c.user), c.mayUse) << c.name;
  }
}

TEST(ServerAccess, SharedItemsVisibility) {
  const auto open = Server({});
  const auto grouped = Server({"dev"});
  const auto stopped = Server({}, false);
  struct Case {
    const char* name;
    const model::ServerStartedEvent* server;
    bool enabled;
    Groups user;
    bool want;
  };
  // Each refusing row departs from an accepted one in a single respect, so a failure points at one
  // condition. The user without groups is refused even on an open server, which `MayUseServer`
  // would allow.
  const Case cases[] = {
      {"open, available, switched on", &open, true, {"ops"}, true},
      {"not cached", nullptr, true, {"ops"}, false},
      {"unavailable", &stopped, true, {"ops"}, false},
      {"switched off", &open, false, {"ops"}, false},
      {"user without groups", &open, true, {}, false},
      {"member of the server's group", &grouped, true, {"ops", "dev"}, true},
      {"not a member", &grouped, true, {"ops"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharedItemsVisible(c.server, c.enabled, c.user), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvex::proxy::service
