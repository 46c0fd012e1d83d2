/*
 * Converts a session, with the elicitation nested in it, to JSON and back. Its times are plain
 * values rather than optionals, so two helpers let the default SystemTime stand for an unset time
 * in both directions. Decoding sets the elicitation and the client capabilities only once their
 * value has passed its check.
 */
#include "proxy/model/session.hpp"

#include <boost/json/object.hpp>

#include "common/json/decode.hpp"

namespace quorvex::proxy::model {

namespace {

using common::json::ObjectReader;

// Overwrites the field in any case: when the reader leaves the optional empty, the result is the
// default SystemTime, not the value held before.
void ReadTime(ObjectReader& r, std::string_view key, common::SystemTime& out) {
  std::optional<common::SystemTime> t;
  r.Time(key, t);
  out = t.value_or(common::SystemTime{});
}

// A time equal to the default is passed on as absent, so that exact instant cannot be told from an
// unset one.
boost::json::value TimeText(common::SystemTime t) {
  return common::json::TimeValue(t == common::SystemTime{} ? std::nullopt
                                                           : std::optional<common::SystemTime>(t));
}

}  // namespace

boost::json::value ToJson(const ElicitationContext& e) {
  boost::json::object o;
  o["mcp_server_id"] = e.MCPServerID;
  o["mcp_server_url"] = e.MCPServerURL;
  o["mcp_session_id"] = e.MCPSessionID;
  o["created_at"] = TimeText(e.CreatedAt);
  o["requires_secrets"] = e.RequiresSecrets;
  if (e.PendingMCPCallRequestID) o["pending_mcp_call_request_id"] = *e.PendingMCPCallRequestID;
  return o;
}

common::Error FromJson(const boost::json::value& j, ElicitationContext& out) {
  ObjectReader r(j, "ElicitationContext");
  r.String("mcp_server_id", out.MCPServerID);
  r.String("mcp_server_url", out.MCPServerURL);
  r.String("mcp_session_id", out.MCPSessionID);
  ReadTime(r, "created_at", out.CreatedAt);
  r.Bool("requires_secrets", out.RequiresSecrets);
  r.Any("pending_mcp_call_request_id", out.PendingMCPCallRequestID);
  return r.error();
}

boost::json::value ToJson(const Session& s) {
  boost::json::object o;
  o["id"] = s.ID;
  o["user_id"] = s.UserID;
  o["created_at"] = TimeText(s.CreatedAt);
  o["last_activity"] = TimeText(s.LastActivity);
  o["expires_at"] = TimeText(s.ExpiresAt);
  if (!s.Groups.empty()) o["groups"] = common::json::StringArray(s.Groups);
  if (s.Elicitation) o["elicitation_context"] = ToJson(*s.Elicitation);
  if (s.ClientCapabilities) o["client_capabilities"] = *s.ClientCapabilities;
  return o;
}

common::Error FromJson(const boost::json::value& j, Session& out) {
  ObjectReader r(j, "Session");
  r.String("id", out.ID);
  r.String("user_id", out.UserID);
  ReadTime(r, "created_at", out.CreatedAt);
  ReadTime(r, "last_activity", out.LastActivity);
  ReadTime(r, "expires_at", out.ExpiresAt);
  r.Strings("groups", out.Groups);
  r.Member("elicitation_context", [&](const boost::json::value& v) {
    // The local keeps a half-read elicitation out of the session when decoding fails.
    ElicitationContext e;
    auto err = FromJson(v, e);
    if (!err) out.Elicitation = std::move(e);
    return err;
  });
  r.Member("client_capabilities", [&](const boost::json::value& v) -> common::Error {
    // get_object() needs a value that holds an object, so an array or a string is turned into an
    // error before it is reached.
    if (!v.is_object()) return common::NewError("client_capabilities: not an object");
    out.ClientCapabilities = v.get_object();
    return {};
  });
  return r.error();
}

}  // namespace quorvex::proxy::model
