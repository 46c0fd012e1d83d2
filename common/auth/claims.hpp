// The claims of a validated token and the user they describe.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.hpp"

namespace quorvex::common::auth {

// Kind of token named by the "token_type" claim.
using TokenType = std::string;

// A JWT numeric date: seconds since the Unix epoch, fractions allowed.
using NumericDate = std::chrono::sys_time<std::chrono::duration<double>>;

// The payload of a token. Keys that are absent (or null) leave their field empty.
struct Claims {
  // Registered claims.
  std::string Issuer;                    // "iss"
  std::string Subject;                   // "sub"
  std::vector<std::string> Audience;     // "aud": one string or a list
  std::optional<NumericDate> ExpiresAt;  // "exp"
  std::optional<NumericDate> NotBefore;  // "nbf"
  std::optional<NumericDate> IssuedAt;   // "iat"
  std::string ID;                        // "jti"

  std::string UserID;              // "user_id"
  std::string Username;            // "username"
  std::string Email;               // "email"
  std::vector<std::string> Roles;  // "roles"
  std::vector<std::string> Group;  // "group" (singular; a "groups" claim is not read)
  auth::TokenType TokenType;       // "token_type"
  std::string TenantID;            // "tenant_id"
  std::string Resource;            // "resource"
  std::string Scope;               // "scope"
  std::string PreferredUsername;   // "preferred_username"
  std::string GivenName;           // "given_name"
  std::string FamilyName;          // "family_name"
  bool EmailVerified = false;      // "email_verified"
  std::string Name;                // "name"
  std::string AuthorizedParty;     // "azp"
};

// The caller as the rest of the system sees it.
struct User {
  std::string ID;
  std::string Username;
  std::string Email;
  std::vector<std::string> Roles;
  std::vector<std::string> Groups;
  std::string TenantID;
};

// Reads the claims of a decoded payload. A known key holding a value of the wrong JSON type is an
// error; unknown keys are ignored.
Result<Claims> ClaimsFromJSON(const boost::json::object& payload);

}  // namespace quorvex::common::auth
