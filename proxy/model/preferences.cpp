/*
 * Turns a user's server switches into a JSON object keyed by server ID and back; decoding accepts
 * nothing but booleans as its values.
 */
#include "proxy/model/preferences.hpp"

#include <boost/json/object.hpp>

#include "common/json/decode.hpp"

namespace quorvex::proxy::model {

boost::json::value ToJson(const UserServerPreferences& p) {
  boost::json::object m;
  for (const auto& [id, off] : p.DisabledServers) m[id] = off;
  return boost::json::object{{"disabled_servers", std::move(m)}};
}

common::Error FromJson(const boost::json::value& j, UserServerPreferences& out) {
  common::json::ObjectReader r(j, "UserServerPreferences");
  r.Member("disabled_servers", [&](const boost::json::value& v) -> common::Error {
    const auto* o = v.if_object();
    if (!o)
      return common::NewError(
          "invalid JSON for UserServerPreferences.disabled_servers: expected an object of "
          "booleans");
    for (const auto& m : *o) {
      if (!m.value().is_bool()) {
        return common::NewError(
            "invalid JSON for UserServerPreferences.disabled_servers: expected a boolean for "
            "each server");
      }
      // Entries go straight into the caller's map, which is not cleared first: IDs it already held
      // stay unless the JSON names them, and those read before a non-boolean value remain when the
      // error is returned.
      out.DisabledServers[std::string(m.key())] = m.value().get_bool();
    }
    return {};
  });
  return r.error();
}

}  // namespace quorvex::proxy::model
