/*
 * Turns a decoded JSON object into a Claims value, checking types but not whether the claims are
 * acceptable, such as whether a date has passed. Each reader handles one JSON type and follows the
 * same contract: a missing or null claim leaves the field untouched and counts as success, while a
 * wrong type gives an error naming the claim. ClaimsFromJSON runs all readers and returns either
 * the filled value or one error.
 */
#include "common/auth/claims.hpp"

#include <boost/json/value.hpp>

namespace quorvex::common::auth {
namespace {

namespace json = boost::json;

Error WrongType(std::string_view key, std::string_view want) {
  return Errorf("claim \"{}\" must be {}", key, want);
}

Error ReadString(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  auto* s = it->value().if_string();
  if (!s) return WrongType(key, "a string");
  out.assign(s->data(), s->size());
  return {};
}

// A single non-string element fails the whole claim; entries read before it stay in `out`, so the
// caller must discard it on error.
Error ReadStringList(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  auto* a = it->value().if_array();
  if (!a) return WrongType(key, "a list of strings");
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto* s = e.if_string();
    if (!s) return WrongType(key, "a list of strings");
    out.emplace_back(s->data(), s->size());
  }
  return {};
}

// "aud" may be a single string or a list of strings.
Error ReadAudience(const json::object& o, std::vector<std::string>& out) {
  // A lone string becomes a one-element list. Missing, null, list and wrongly typed values all
  // fall through to ReadStringList.
  auto it = o.find("aud");
  if (it != o.end()) {
    if (auto* s = it->value().if_string()) {
      out.emplace_back(s->data(), s->size());
      return {};
    }
  }
  return ReadStringList(o, "aud", out);
}

Error ReadDate(const json::object& o, std::string_view key, std::optional<NumericDate>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  const auto& v = it->value();
  if (!v.is_number()) return WrongType(key, "a number");
  // The JSON number may be stored as an integer or a double; converting to double accepts both and
  // keeps fractions of a second.
  out = NumericDate(std::chrono::duration<double>(v.to_number<double>()));
  return {};
}

Error ReadBool(const json::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  auto* b = it->value().if_bool();
  if (!b) return WrongType(key, "a boolean");
  out = *b;
  return {};
}

}  // namespace

Result<Claims> ClaimsFromJSON(const json::object& p) {
  Claims c;
  // Braced initializers run in order, so every claim is read even after a failure, and the loop
  // below reports the first error in this list's order: if both "iss" and "exp" are wrong, "iss"
  // is named.
  Error errs[] = {
      ReadString(p, "iss", c.Issuer),
      ReadString(p, "sub", c.Subject),
      ReadAudience(p, c.Audience),
      ReadDate(p, "exp", c.ExpiresAt),
      ReadDate(p, "nbf", c.NotBefore),
      ReadDate(p, "iat", c.IssuedAt),
      ReadString(p, "jti", c.ID),
      ReadString(p, "user_id", c.UserID),
      ReadString(p, "username", c.Username),
      ReadString(p, "email", c.Email),
      ReadStringList(p, "roles", c.Roles),
      ReadStringList(p, "group", c.Group),
      ReadString(p, "token_type", c.TokenType),
      ReadString(p, "tenant_id", c.TenantID),
      ReadString(p, "resource", c.Resource),
      ReadString(p, "scope", c.Scope),
      ReadString(p, "preferred_username", c.PreferredUsername),
      ReadString(p, "given_name", c.GivenName),
      ReadString(p, "family_name", c.FamilyName),
      ReadBool(p, "email_verified", c.EmailVerified),
      ReadString(p, "name", c.Name),
      ReadString(p, "azp", c.AuthorizedParty),
  };
  for (auto& e : errs) {
    if (e) return e;
  }
  return c;
}

}  // namespace quorvex::common::auth
