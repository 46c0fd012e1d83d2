// The CORS filter: cross-origin headers on every answer, and the answer to every OPTIONS request
// (200, no body), given before rate limiting, authentication and routing.
//
// "Access-Control-Allow-Origin" is sent only for a request whose "Origin" is allowed (compared
// without regard to case): "*" when the match came from "*" and credentials are not allowed,
// otherwise the request's own "Origin". Methods, headers, max age and exposed headers are joined
// once when the filter is built.
#pragma once

#include "common/http/request_context.hpp"
#include "common/middleware/settings.hpp"

namespace quorvex::common::middleware {

// Origins "*"; the usual methods; the headers an MCP client sends and reads; one day max age.
CORSConfig DefaultCORSConfig();

// Empty lists take their defaults from DefaultCORSConfig; a max age of zero or less is one day.
http::HandlerFunc CORS(CORSConfig config);

}  // namespace quorvex::common::middleware
