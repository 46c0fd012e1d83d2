/*
 * Turns secret templates and submitted secret values into JSON objects and back, with a writer and
 * a reader overload for each type. The overloads nest: a template converts its specs one by one,
 * and a spec converts its injection. The key names in a writer and its reader must stay the same,
 * or a written template would not read back.
 */
#include "common/vault/secret_template.hpp"

#include <boost/json/object.hpp>

#include "common/json/decode.hpp"

namespace quorvex::common::vault {

boost::json::value ToJson(const SecretInjection& v) {
  boost::json::object o;
  o["method"] = v.Method;
  if (!v.HeaderName.empty()) o["header_name"] = v.HeaderName;
  if (!v.Format.empty()) o["format"] = v.Format;
  if (!v.EnvName.empty()) o["env_name"] = v.EnvName;
  if (!v.QueryParam.empty()) o["query_param"] = v.QueryParam;
  return o;
}

// A spec with only Name "token" and Method "header" becomes
// {"name":"token","injection":{"method":"header"}}: a false Required leaves no key.
boost::json::value ToJson(const SecretSpec& v) {
  boost::json::object o;
  if (!v.Name.empty()) o["name"] = v.Name;
  if (!v.Type.empty()) o["type"] = v.Type;
  if (v.Required) o["required"] = true;
  if (!v.Adapter.empty()) o["adapter"] = v.Adapter;
  o["injection"] = ToJson(v.Injection);
  return o;
}

boost::json::value ToJson(const SecretTemplate& v) {
  boost::json::object o;
  if (!v.ServerID.empty()) o["server_id"] = v.ServerID;
  if (!v.Name.empty()) o["name"] = v.Name;
  if (!v.Description.empty()) o["description"] = v.Description;
  if (!v.Secrets.empty()) {
    boost::json::array a;
    for (const auto& s : v.Secrets) a.push_back(ToJson(s));
    o["secrets"] = std::move(a);
  }
  return o;
}

// Unlike the optional template keys, all three are written even when empty.
boost::json::value ToJson(const SecretValue& v) {
  return boost::json::object{{"key", v.Key}, {"value", v.Value}, {"type", v.Type}};
}

Error FromJson(const boost::json::value& j, SecretInjection& out) {
  json::ObjectReader r(j, "SecretInjection");
  r.String("method", out.Method);
  r.String("header_name", out.HeaderName);
  r.String("format", out.Format);
  r.String("env_name", out.EnvName);
  r.String("query_param", out.QueryParam);
  return r.error();
}

Error FromJson(const boost::json::value& j, SecretSpec& out) {
  json::ObjectReader r(j, "SecretSpec");
  r.String("name", out.Name);
  r.String("type", out.Type);
  r.Bool("required", out.Required);
  r.String("adapter", out.Adapter);
  // The lambda returns the nested reader's error to r, so a failure inside the injection can reach
  // the caller through r.error().
  r.Member("injection", [&](const boost::json::value& v) { return FromJson(v, out.Injection); });
  return r.error();
}

Error FromJson(const boost::json::value& j, SecretTemplate& out) {
  json::ObjectReader r(j, "SecretTemplate");
  r.String("server_id", out.ServerID);
  r.String("name", out.Name);
  r.String("description", out.Description);
  r.Member("secrets", [&](const boost::json::value& v) {
    // Elements are read by the SecretSpec overload, which in turn reads each injection.
    return json::ReadArray(
        v, "SecretSpec", out.Secrets,
        [](const boost::json::value& e, SecretSpec& s) { return FromJson(e, s); });
  });
  return r.error();
}

Error FromJson(const boost::json::value& j, SecretValue& out) {
  json::ObjectReader r(j, "SecretValue");
  r.String("key", out.Key);
  r.String("value", out.Value);
  r.String("type", out.Type);
  return r.error();
}

}  // namespace quorvex::common::vault
