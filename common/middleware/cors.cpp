/*
 * Puts the cross-origin headers on responses and ends OPTIONS requests itself. `CORS` fills gaps
 * in the configuration and turns it once into a `Prepared` value, which is shared read-only by all
 * requests; `ApplyCORS` then only matches the origin and copies ready strings. The headers are set
 * before the rest of the chain runs, so they are in place when a later handler writes its answer.
 */
#include "common/middleware/cors.hpp"

#include <string>
#include <vector>

#include "common/utils/strings.hpp"

namespace quorvex::common::middleware {
namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    // Joins as "GET, POST". The test looks at the output, not the position, so empty items at the
    // front add no separator.
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

struct Prepared {
  std::vector<std::string> origins;  // trimmed, lower case
  std::string methods;
  std::string headers;
  std::string expose;
  std::string maxAge;
  bool credentials;
};

boost::asio::awaitable<void> ApplyCORS(const Prepared& p, http::RequestContext& c) {
  std::string_view origin = c.GetHeader("Origin");
  if (!origin.empty()) {
    // Only the comparison uses the lower-case copy; an echoed origin keeps the spelling the
    // browser sent, because browsers compare the header exactly.
    auto lower = utils::ToLowerASCII(origin);
    for (const auto& allowed : p.origins) {
      bool wildcard = allowed == "*";
      if (!wildcard && allowed != lower) continue;
      c.Header("Access-Control-Allow-Origin", wildcard && !p.credentials ? "*" : origin);
      // The first match decides, so the order of the list matters: without credentials, an exact
      // entry ahead of "*" echoes the origin, while "*" ahead of it answers "*".
      break;
    }
  }
  c.Header("Access-Control-Allow-Methods", p.methods);
  c.Header("Access-Control-Allow-Headers", p.headers);
  c.Header("Access-Control-Max-Age", p.maxAge);
  if (p.credentials) c.Header("Access-Control-Allow-Credentials", "true");
  // An empty list was already replaced by the defaults, so this is skipped only when every
  // configured name is an empty string.
  if (!p.expose.empty()) c.Header("Access-Control-Expose-Headers", p.expose);

  // Has to follow the header calls above: a preflight's answer is useful to the browser only with
  // them.
  if (c.Method() == "OPTIONS") {
    c.AbortWithStatus(200);
    co_return;
  }
  co_await c.Next();
}

}  // namespace

CORSConfig DefaultCORSConfig() {
  CORSConfig c;
  c.AllowOrigins = {"*"};
  c.AllowMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  c.AllowHeaders = {"Origin",        "Content-Type",     "Accept",
                    "Authorization", "X-Requested-With", "mcp-session-id"};
  c.ExposeHeaders = {"Content-Length", "Content-Type", "WWW-Authenticate", "mcp-Session-Id"};
  c.MaxAge = 86400;
  return c;
}

http::HandlerFunc CORS(CORSConfig config) {
  auto defaults = DefaultCORSConfig();
  if (config.AllowOrigins.empty()) config.AllowOrigins = defaults.AllowOrigins;
  if (config.AllowMethods.empty()) config.AllowMethods = defaults.AllowMethods;
  if (config.AllowHeaders.empty()) config.AllowHeaders = defaults.AllowHeaders;
  if (config.ExposeHeaders.empty()) config.ExposeHeaders = defaults.ExposeHeaders;
  if (config.MaxAge <= 0) config.MaxAge = defaults.MaxAge;

  Prepared p;
  for (const auto& o : config.AllowOrigins) {
    // Normalised here so that matching a request is a plain string comparison.
    p.origins.push_back(utils::ToLowerASCII(utils::TrimSpace(o)));
  }
  p.methods = Join(config.AllowMethods);
  p.headers = Join(config.AllowHeaders);
  p.expose = Join(config.ExposeHeaders);
  p.maxAge = std::to_string(config.MaxAge);
  p.credentials = config.AllowCredentials;

  // `ApplyCORS` holds only a reference to the settings while it is suspended, so the handler,
  // which owns them through this pointer, must outlive the requests it serves.
  auto settings = std::make_shared<const Prepared>(std::move(p));
  return [settings](http::RequestContext& c) { return ApplyCORS(*settings, c); };
}

}  // namespace quorvex::common::middleware
