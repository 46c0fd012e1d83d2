// Reading the JSON body of a request to a stand-in.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string_view>

#include "common/http/request_context.hpp"

namespace quorvex::devstack {

// The body as a JSON object; an empty body is the empty object. nullopt when the body is not a
// JSON object.
std::optional<boost::json::object> ObjectBody(const common::http::RequestContext& c);

// The member `key` of `o` when it is a string; nullopt when absent, null or of another type.
std::optional<std::string_view> StringMember(const boost::json::object& o, std::string_view key);

}  // namespace quorvex::devstack
