// The caller as the user API describes them.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <string>
#include <vector>

namespace quorvex::proxy::model {

struct UserProfile {
  std::string ID;        // "id"
  std::string Username;  // "username"
  std::string Email;     // "email"
  std::string Name;      // "name"
  // "groups", "roles", "permissions": null when empty.
  std::vector<std::string> Groups;
  std::vector<std::string> Roles;
  std::vector<std::string> Permissions;
  std::map<std::string, std::string> Metadata;  // "metadata", left out when empty
};

boost::json::value ToJson(const UserProfile& p);

}  // namespace quorvex::proxy::model
