// The pieces of HTTP/1.1 syntax that the server, the client and the request context share.
#pragma once

#include <optional>
#include <string_view>

#include "common/utils/host_port.hpp"

namespace quorvex::common::http {

// A character allowed in a token: methods, field names, the items of a Connection field.
bool IsTokenChar(char c);
bool IsToken(std::string_view s);

// A field value may not carry control bytes other than tab: CR or LF would end the field and let
// the value (which can hold user-supplied secrets) add fields or whole requests.
bool IsFieldValue(std::string_view s);

// Whether the comma-separated list `value` holds `token`, ignoring case and surrounding blanks.
bool HasToken(std::string_view value, std::string_view token);

// Answers 1xx, 204 and 304 never carry a body.
bool BodyAllowed(int status);

using utils::HostPort;
using utils::SplitHostPort;

}  // namespace quorvex::common::http
