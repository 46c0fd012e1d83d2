// The guard of an endpoint that web pages of other sites must not reach (the MCP endpoint), in
// the way MCP's transport rules ask: a DNS-rebinding page runs in the victim's browser, under a
// name the attacker controls that resolves to the server's address.
//
// A request whose "Origin" is present and not allowed is answered 403. While the server listens
// on a loopback address only, so is a request whose "Host" names anything but the loopback
// interface: a page that rebinds its own name to 127.0.0.1 still sends that name. Requests
// without the headers (clients that are not browsers) pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/http/request_context.hpp"
#include "common/logger/logger.hpp"

namespace quorvex::common::middleware {

struct OriginCheckConfig {
  // Origins as browsers send them ("https://app.example"), compared without regard to case; "*"
  // allows every origin.
  std::vector<std::string> AllowedOrigins;
  // The server listens on a loopback address only (`IsLoopbackHost` of its listen host).
  bool LoopbackOnly = false;
  logger::Logger Logger = logger::Logger::Nop();
};

// "localhost", a name under ".localhost", an IPv4 address in 127.0.0.0/8 or "::1" (brackets
// allowed); a trailing dot is ignored. The empty host (every interface) is not.
bool IsLoopbackHost(std::string_view host);

http::HandlerFunc OriginCheck(OriginCheckConfig config);

}  // namespace quorvex::common::middleware
