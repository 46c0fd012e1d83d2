/*
 * Lets a request through to the rest of the chain only when its Origin and Host headers are
 * acceptable, and otherwise answers 403 and logs a sampled warning. `OriginCheck` normalises the
 * configured origins once into a state that requests share read-only. `CheckOrigin` tests the
 * origin first and the host second, using `IsLoopbackHost` for the latter, and the reason it
 * settles on serves both the log and the body.
 */
#include "common/middleware/origin_check.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <memory>

#include "common/http/grammar.hpp"
#include "common/middleware/log_sampling.hpp"
#include "common/utils/strings.hpp"

namespace quorvex::common::middleware {
namespace {

namespace lg = logger;

// The host of a "Host" field: without its port, and without the brackets of an IPv6 address.
std::string_view HostOfField(std::string_view field) {
  // "localhost:8080" gives "localhost". A field without a port falls to the lines below, where
  // "[::1]" becomes "::1" and a plain name is returned unchanged.
  if (auto split = http::SplitHostPort(field)) return split->host;
  if (field.size() >= 2 && field.front() == '[' && field.back() == ']') {
    return field.substr(1, field.size() - 2);
  }
  return field;
}

struct OriginState {
  std::vector<std::string> origins;  // trimmed, lower case
  bool any = false;
  bool loopbackOnly = false;
  lg::Logger warnings;
};

boost::asio::awaitable<void> CheckOrigin(const OriginState& state, http::RequestContext& c) {
  const std::string_view origin = c.GetHeader("Origin");
  const std::string_view host = c.GetHeader("Host");
  // Empty means the request passes. It views string literals, so it stays valid throughout the
  // coroutine.
  std::string_view refused;
  // Allowing every origin skips only this test; the host is still checked. A refused origin ends
  // the matter without a look at the host.
  if (!origin.empty() && !state.any &&
      std::find(state.origins.begin(), state.origins.end(), utils::ToLowerASCII(origin)) ==
          state.origins.end()) {
    refused = "origin not allowed";
  } else if (state.loopbackOnly && !host.empty() && !IsLoopbackHost(HostOfField(host))) {
    refused = "host not allowed";
  }
  if (refused.empty()) {
    co_await c.Next();
    co_return;
  }
  state.warnings.Warn("Cross-origin request refused",
                      {lg::String("reason", refused), lg::BoundedString("origin", origin),
                       lg::BoundedString("host", host), lg::BoundedString("path", c.Path()),
                       lg::String("remote_addr", c.ClientIP())});
  // Built as a generic map: members in lexicographic order.
  c.AbortWithStatusJSON(403, boost::json::object{{"error", refused}, {"success", false}});
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  // `CheckOrigin` passes hosts already stripped of brackets; other callers may pass "[::1]" as it
  // stands.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Removes one dot only: "localhost." is accepted, "localhost.." is not. A lone "." becomes empty
  // and is refused next.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  const std::string lower = utils::ToLowerASCII(host);
  // The dot in the suffix matters: "app.localhost" matches, "notlocalhost" does not.
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  // Only parses text and looks up no name; any other host name sets `ec`, which gives false
  // instead of an exception.
  const auto address = boost::asio::ip::make_address(lower, ec);
  return !ec && address.is_loopback();
}

http::HandlerFunc OriginCheck(OriginCheckConfig config) {
  OriginState state;
  // There is no default: with an empty list, every request that carries an Origin is refused.
  for (const auto& o : config.AllowedOrigins) {
    auto origin = utils::ToLowerASCII(utils::TrimSpace(o));
    if (origin == "*") state.any = true;
    state.origins.push_back(std::move(origin));
  }
  state.loopbackOnly = config.LoopbackOnly;
  state.warnings = PerRequestWarnings(config.Logger);

  auto settings = std::make_shared<const OriginState>(std::move(state));
  return [settings](http::RequestContext& c) { return CheckOrigin(*settings, c); };
}

}  // namespace quorvex::common::middleware
