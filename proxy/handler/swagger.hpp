// The documentation route, GET /swagger/*any: the Swagger UI page and the API document
// (/swagger/doc.json), all from files embedded in the program.
#pragma once

#include <string>
#include <string_view>

#include "common/http/request_context.hpp"

namespace quorvex::proxy::handler {

// "/" (the bare "/swagger/") is sent to "index.html"; "/doc.json" is the API document with
// `host` as its host; any other name is a file of the page or the plain 404. The document and the
// files carry an entity tag and "Cache-Control: no-cache": a browser asks again each time and is
// answered 304 without the bytes while they are unchanged.
common::http::HandlerFunc SwaggerHandler(std::string_view host);

// The "host[:port]" of the proxy's public resource URL (auth.resource_url), which names the
// deployment's public host; empty when the URL has none.
std::string PublicHost(std::string_view resourceURL);

}  // namespace quorvex::proxy::handler
