#include "common/middleware/auth.hpp"

#include <boost/json/object.hpp>
#include <set>

#include "common/auth/user_context.hpp"
#include "common/http/headers.hpp"
#include "common/json/json.hpp"
#include "common/middleware/log_sampling.hpp"

namespace quorvex::common::middleware {
namespace {

namespace lg = logger;

boost::json::value FailureBody(std::string_view message) {
  // Built as a generic map: members in lexicographic order.
  return boost::json::object{{"error", message}, {"success", false}};
}

// Headers that carry credentials or session handles.
bool Secret(std::string_view name) {
  for (std::string_view secret :
       {"Authorization", "Proxy-Authorization", "Cookie", "Mcp-Session-Id", "X-Vault-Token"}) {
    if (http::EqualsIgnoreCase(name, secret)) return true;
  }
  return false;
}

// The request's headers for the debug line: credentials masked, long values cut.
boost::json::value MaskedHeaders(const http::Headers& headers) {
  boost::json::value out = boost::json::object();
  for (const auto& [name, value] : headers) {
    auto& list = out.as_object()[name];
    if (!list.is_array()) list = boost::json::array();
    if (Secret(name)) {
      list.as_array().emplace_back("[REDACTED]");
    } else {
      auto bounded = lg::BoundedString("", value);
      list.as_array().emplace_back(std::get<std::string>(bounded.value));
    }
  }
  json::SortKeys(out);
  return out;
}

}  // namespace

AuthConfig DefaultAuthConfig() {
  AuthConfig c;
  c.SkipPaths = {"/health", "/swagger"};
  return c;
}

namespace {

struct AuthState {
  AuthConfig config;
  std::set<std::string, std::less<>> skip;
  lg::Logger warnings;  // sampled: any client can cause these
};

// Checks the bearer token and puts the caller's identity on the request's context; false when
// the request was answered. A coroutine of its own, so that what it needs (the token, the claims)
// is freed before the rest of the chain runs, which for an event stream may be for hours.
boost::asio::awaitable<bool> Authenticate(const AuthState& state, http::RequestContext& c) {
  const auto& cfg = state.config;
  if (cfg.Logger.Enabled(lg::Level::Debug)) {
    cfg.Logger.Debug("headers", {lg::Any("headers", MaskedHeaders(c.Request().headers))});
  }
  std::string_view header = c.GetHeader("Authorization");
  const auto& warnings = state.warnings;
  if (header.empty()) {
    warnings.Warn("Missing authorization header",
                  {lg::BoundedString("path", c.Path()), lg::String("remote_addr", c.ClientIP())});
    c.AbortWithStatusJSON(401, FailureBody("authentication required"));
    co_return false;
  }
  if (header.size() < 8 || !header.starts_with("Bearer ")) {
    warnings.Warn("Invalid authorization header format",
                  {lg::BoundedString("path", c.Path()), lg::String("remote_addr", c.ClientIP())});
    c.AbortWithStatusJSON(401, FailureBody("invalid authorization header format"));
    co_return false;
  }
  if (!cfg.AuthProvider) {
    cfg.Logger.Error("Auth provider not configured");
    c.AbortWithStatusJSON(500, FailureBody("authentication service not configured"));
    co_return false;
  }
  std::string token(header.substr(7));
  auto claims = co_await cfg.AuthProvider->ValidateToken(c.Context(), token);
  if (!claims) {
    auto text = claims.error().Message();
    warnings.Warn("Token validation failed",
                  {lg::BoundedString("path", c.Path()), lg::String("remote_addr", c.ClientIP()),
                   lg::BoundedString("error_details", text), lg::BoundedString("error", text)});
    c.AbortWithStatusJSON(401, FailureBody(cfg.DetailedErrors ? text : "invalid token"));
    co_return false;
  }
  c.SetContext(auth::WithIdentity(c.Context(), std::move(*claims), std::move(token)));
  co_return true;
}

boost::asio::awaitable<void> RequireIdentity(const AuthState& state, http::RequestContext& c) {
  if (c.Method() == "OPTIONS" || state.skip.contains(c.Path()) || co_await Authenticate(state, c)) {
    co_await c.Next();
  }
}

}  // namespace

http::HandlerFunc AuthMiddleware(AuthConfig config) {
  AuthState state;
  state.skip.insert(config.SkipPaths.begin(), config.SkipPaths.end());
  state.warnings = PerRequestWarnings(config.Logger);
  state.config = std::move(config);

  auto settings = std::make_shared<const AuthState>(std::move(state));
  return [settings](http::RequestContext& c) { return RequireIdentity(*settings, c); };
}

}  // namespace quorvex::common::middleware
