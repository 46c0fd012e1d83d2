/*
 * Turns a request body into a JSON object and picks string members out of it, reporting unusable
 * input as nullopt so that the calling handler chooses the error answer.
 */
#include "tools/devstack/request_body.hpp"

#include "common/json/json.hpp"

namespace quorvex::devstack {

std::optional<boost::json::object> ObjectBody(const common::http::RequestContext& c) {
  const auto& body = c.Request().body;
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return boost::json::object{};
  auto v = common::json::Parse(body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(v->as_object());
}

std::optional<std::string_view> StringMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return std::nullopt;
  // The view points into `o` and is valid only while that member lives unchanged.
  return std::string_view(it->value().get_string());
}

}  // namespace quorvex::devstack
