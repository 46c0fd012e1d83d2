// The request as handlers see it: plain values, read completely before the handler runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http/headers.hpp"

namespace quorvex::common::http {

struct Request {
  std::string method;
  // The request target exactly as received ("/v1/user/tools?x=1").
  std::string target;
  // The URL path, percent-decoded ("/v1/user/secrets/a b").
  std::string path;
  // The query without the "?", still encoded.
  std::string raw_query;
  Headers headers;
  std::string body;
  // The connection's peer, "ip:port" ("[::1]:5000" for IPv6).
  std::string remote_addr;
  // The client's address as the server settled it: the peer's, or the one that a trusted proxy
  // in front reported (`TrustedProxies`). Empty: the peer's host.
  std::string client_ip;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int version = 11;
};

// Decodes %XX escapes (and "+" as a space when `plus_is_space`); nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// Fills `path` (decoded) and `raw_query` from a request target in origin form ("/a?b"),
// absolute form ("http://host/a?b") or "*". False when the target is malformed.
bool ParseTarget(std::string_view target, std::string& path, std::string& raw_query);

// The first value of `key` in an encoded query ("a=1&b=x+y"), decoded; nullopt when absent.
// Pairs with malformed escapes are skipped.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key);

}  // namespace quorvex::common::http
