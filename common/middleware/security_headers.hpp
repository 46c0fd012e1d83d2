// The security-headers filter: fixed hardening headers and a content security policy chosen by
// path, set on every answer that passes it (OPTIONS answers, given earlier by CORS, carry none).
#pragma once

#include "common/http/request_context.hpp"

namespace quorvex::common::middleware {

struct SecurityConfig {
  bool StrictCSP = false;   // "default-src 'self'" for ordinary paths
  bool AllowOAuth = false;  // the discovery documents under "/.well-known/" get their own policy
};

// "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
// "Referrer-Policy: strict-origin-when-cross-origin" and "Content-Security-Policy", first match
// wins: "/swagger/..." the documentation page's policy (its inline scripts and styles and the
// web-font service it loads from); with AllowOAuth, "/.well-known/..." a policy that allows
// connections to any https origin; with StrictCSP "default-src 'self'"; else
// "default-src 'self'; img-src 'self' data:".
http::HandlerFunc SecurityHeaders(SecurityConfig config);

}  // namespace quorvex::common::middleware
