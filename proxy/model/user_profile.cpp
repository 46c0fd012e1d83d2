/*
 * Builds the JSON object for a user profile, sending its three lists through one helper so that
 * they treat emptiness alike.
 */
#include "proxy/model/user_profile.hpp"

#include <boost/json/object.hpp>

#include "common/json/decode.hpp"

namespace quorvex::proxy::model {

namespace {

// No entries give null rather than [], while a single "admin" gives ["admin"], so a reader of
// these keys must accept both kinds.
boost::json::value ListOrNull(const std::vector<std::string>& v) {
  return v.empty() ? boost::json::value(nullptr) : common::json::StringArray(v);
}

}  // namespace

boost::json::value ToJson(const UserProfile& p) {
  boost::json::object o;
  o["id"] = p.ID;
  o["username"] = p.Username;
  o["email"] = p.Email;
  o["name"] = p.Name;
  o["groups"] = ListOrNull(p.Groups);
  o["roles"] = ListOrNull(p.Roles);
  o["permissions"] = ListOrNull(p.Permissions);
  if (!p.Metadata.empty()) {
    boost::json::object m;
    for (const auto& [k, v] : p.Metadata) m[k] = v;
    o["metadata"] = std::move(m);
  }
  return o;
}

}  // namespace quorvex::proxy::model
