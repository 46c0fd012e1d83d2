// Secret templates: which secrets an upstream server takes and how each is put into a request.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "common/errors/error.hpp"

namespace quorvex::common::vault {

struct SecretInjection {
  std::string Method;      // "method", always written: "header" or "query_param"
  std::string HeaderName;  // "header_name", left out when empty
  std::string Format;      // "format", left out when empty; "{value}" marks the secret
  std::string EnvName;     // "env_name", left out when empty; carried, not used
  std::string QueryParam;  // "query_param", left out when empty
};

struct SecretSpec {
  std::string Name;           // "name", left out when empty
  std::string Type;           // "type", left out when empty
  bool Required = false;      // "required", left out when false
  std::string Adapter;        // "adapter", left out when empty
  SecretInjection Injection;  // "injection", always written
};

struct SecretTemplate {
  std::string ServerID;             // "server_id", left out when empty
  std::string Name;                 // "name", left out when empty
  std::string Description;          // "description", left out when empty
  std::vector<SecretSpec> Secrets;  // "secrets", left out when empty
};

// One secret as a user submits it.
struct SecretValue {
  std::string Key;    // "key"
  std::string Value;  // "value"
  std::string Type;   // "type"
};

boost::json::value ToJson(const SecretInjection& v);
boost::json::value ToJson(const SecretSpec& v);
boost::json::value ToJson(const SecretTemplate& v);
boost::json::value ToJson(const SecretValue& v);
Error FromJson(const boost::json::value& j, SecretInjection& out);
Error FromJson(const boost::json::value& j, SecretSpec& out);
Error FromJson(const boost::json::value& j, SecretTemplate& out);
Error FromJson(const boost::json::value& j, SecretValue& out);

}  // namespace quorvex::common::vault
