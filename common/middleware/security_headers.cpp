/*
 * Sets the fixed security headers and one content security policy on the response, then runs the
 * rest of the chain. The policy is picked from the request path and two configuration flags.
 */
#include "common/middleware/security_headers.hpp"

namespace quorvex::common::middleware {
namespace {

constexpr std::string_view kSwaggerPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
    "font-src 'self' https://fonts.gstatic.com; script-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:";
constexpr std::string_view kOAuthPolicy =
    "default-src 'self'; connect-src 'self' https://*; frame-ancestors 'none'";
constexpr std::string_view kStrictPolicy = "default-src 'self'";
constexpr std::string_view kDefaultPolicy = "default-src 'self'; img-src 'self' data:";

// Two flags: the frame takes a copy, which needs nothing kept alive.
boost::asio::awaitable<void> AddSecurityHeaders(SecurityConfig config, http::RequestContext& c) {
  c.Header("X-Content-Type-Options", "nosniff");
  c.Header("X-Frame-Options", "DENY");
  c.Header("Referrer-Policy", "strict-origin-when-cross-origin");
  std::string_view path = c.Path();
  std::string_view policy;
  // The order decides when several conditions hold: "/swagger/index.html" gets the documentation
  // policy even with StrictCSP on. The trailing slash is part of the prefix, so a bare "/swagger"
  // falls through to the later branches.
  if (path.starts_with("/swagger/")) {
    policy = kSwaggerPolicy;
  } else if (config.AllowOAuth && path.starts_with("/.well-known/")) {
    policy = kOAuthPolicy;
  } else if (config.StrictCSP) {
    policy = kStrictPolicy;
  } else {
    policy = kDefaultPolicy;
  }
  // Headers go in before the handlers run, since a handler may start sending the answer.
  c.Header("Content-Security-Policy", policy);
  co_await c.Next();
}

}  // namespace

http::HandlerFunc SecurityHeaders(SecurityConfig config) {
  return [config](http::RequestContext& c) { return AddSecurityHeaders(config, c); };
}

}  // namespace quorvex::common::middleware
