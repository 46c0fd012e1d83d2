// A user's per-server switches.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>

#include "common/errors/error.hpp"

namespace quorvex::proxy::model {

struct UserServerPreferences {
  // "disabled_servers": server ID → true for every switched-off server.
  std::map<std::string, bool> DisabledServers;
};

boost::json::value ToJson(const UserServerPreferences& p);
common::Error FromJson(const boost::json::value& j, UserServerPreferences& out);

}  // namespace quorvex::proxy::model
