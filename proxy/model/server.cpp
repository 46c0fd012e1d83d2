/*
 * Converts server records, the start and stop payloads that wrap them and whole server lists to
 * and from JSON. The payload and list functions hand each record to its own overload, so the shape
 * of a record is set in one place per direction. Decoding passes the fields through one reader,
 * which is asked for its error once at the end. A key changed in a ToJson has to change in the
 * matching FromJson too, or records no longer survive the round trip.
 */
#include "proxy/model/server.hpp"

#include <boost/json/object.hpp>

#include "common/json/decode.hpp"

namespace quorvex::proxy::model {

using common::json::ObjectReader;
using common::json::StringArray;
using common::json::TimeValue;

// CacheCleanup compares two records by the text built here, heartbeat aside, so a field that is
// not written here would not count as a change there.
boost::json::value ToJson(const ServerStartedEvent& s) {
  boost::json::object o;
  o["id"] = s.ID;
  o["name"] = s.Name;
  o["is_available"] = s.IsAvailable;
  o["last_heartbeat"] = TimeValue(s.LastHeartbeat);
  if (!s.Groups.empty()) o["groups"] = StringArray(s.Groups);
  if (!s.EndpointURLs.empty()) o["endpoint_urls"] = StringArray(s.EndpointURLs);
  if (s.RequiresSecrets) o["requires_secrets"] = true;
  if (!s.SecretsRequiredFor.empty()) o["secrets_required_for"] = s.SecretsRequiredFor;
  o["is_quorvex_instance"] = s.IsQuorvexInstance;
  if (s.SecretTemplate) o["secret_template"] = common::vault::ToJson(*s.SecretTemplate);
  // Tests whether the optional is set, not its value: a stored false is written as false, while an
  // unset one leaves the key out.
  if (s.HasRequiredSecrets) o["has_required_secrets"] = *s.HasRequiredSecrets;
  if (s.Enabled) o["enabled"] = *s.Enabled;
  // Keeps unset and empty apart: no list gives null, an empty list gives [].
  o["adapters"] = s.Adapters ? StringArray(*s.Adapters) : boost::json::value(nullptr);
  if (!s.ConfiguredAdapters.empty()) o["configured_adapters"] = StringArray(s.ConfiguredAdapters);
  return o;
}

common::Error FromJson(const boost::json::value& j, ServerStartedEvent& out) {
  ObjectReader r(j, "ServerStartedEvent");
  r.String("id", out.ID);
  r.String("name", out.Name);
  r.Bool("is_available", out.IsAvailable);
  r.Time("last_heartbeat", out.LastHeartbeat);
  r.Strings("groups", out.Groups);
  r.Strings("endpoint_urls", out.EndpointURLs);
  r.Bool("requires_secrets", out.RequiresSecrets);
  r.String("secrets_required_for", out.SecretsRequiredFor);
  r.Bool("is_quorvex_instance", out.IsQuorvexInstance);
  r.Member("secret_template", [&](const boost::json::value& v) {
    // Decoded into a local first, so a template that fails to parse leaves out.SecretTemplate as
    // it was.
    common::vault::SecretTemplate t;
    auto err = common::vault::FromJson(v, t);
    if (!err) out.SecretTemplate = std::move(t);
    return err;
  });
  r.OptionalBool("has_required_secrets", out.HasRequiredSecrets);
  r.OptionalBool("enabled", out.Enabled);
  r.OptionalStrings("adapters", out.Adapters);
  r.Strings("configured_adapters", out.ConfiguredAdapters);
  return r.error();
}

boost::json::value ToJson(const ServerMessage& m) {
  return boost::json::object{{"server", ToJson(m.Server)}};
}

common::Error FromJson(const boost::json::value& j, ServerMessage& out) {
  ObjectReader r(j, "ServerMessage");
  r.Member("server", [&](const boost::json::value& v) { return FromJson(v, out.Server); });
  return r.error();
}

boost::json::value ToJson(const ServerStopEvent& s) {
  return boost::json::object{
      {"id", s.ID}, {"name", s.Name}, {"stopped_at", TimeValue(s.StoppedAt)}};
}

common::Error FromJson(const boost::json::value& j, ServerStopEvent& out) {
  ObjectReader r(j, "ServerStopEvent");
  r.String("id", out.ID);
  r.String("name", out.Name);
  r.Time("stopped_at", out.StoppedAt);
  return r.error();
}

boost::json::value ToJson(const ServerStopMessage& m) {
  return boost::json::object{{"server", ToJson(m.Server)}};
}

common::Error FromJson(const boost::json::value& j, ServerStopMessage& out) {
  ObjectReader r(j, "ServerStopMessage");
  r.Member("server", [&](const boost::json::value& v) { return FromJson(v, out.Server); });
  return r.error();
}

boost::json::value ToJson(const std::vector<ServerStartedEvent>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.push_back(ToJson(s));
  return a;
}

common::Error FromJson(const boost::json::value& j, std::vector<ServerStartedEvent>& out) {
  // FromJson is overloaded, so the lambda pins the version for a single record.
  return common::json::ReadArray(
      j, "ServerStartedEvent", out,
      [](const boost::json::value& e, ServerStartedEvent& s) { return FromJson(e, s); });
}

}  // namespace quorvex::proxy::model
