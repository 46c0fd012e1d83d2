// Fuzz target: the URL and header grammar of the HTTP server and client.
//
// The input's first byte picks the grammar (its value modulo 6); the rest is its text:
//   0  an upstream URL, as the client takes it apart before connecting (`ParseURL`), and the
//      redacted form that log lines and error texts show (`RedactURL`);
//   1  a request target, as the server decodes it (`ParseTarget`), and the look-up of query
//      parameters (`QueryValue`);
//   2  a field value and a token (split at the first line feed): the token checks, the search
//      in comma-separated lists (`HasToken`) and the host:port split (`SplitHostPort`);
//   3  trusted proxy entries, one a line, as `server.trusted_proxies` lists them;
//   4  "X-Forwarded-For" lines and a last "X-Real-IP" line from a trusted peer, as the server
//      settles the client's address (`TrustedProxies::ClientIP`);
//   5  "traceparent", "tracestate" and "baggage" lines, as the server-span step reads them,
//      and the fields written into upstream requests from what was read.
//
// Properties: no sanitizer report; host and port put together give the address they were split
// from; a parsed URL's request target and Host field hold no
// blank or control byte (they go into the request head as they are) and its redacted form shows
// no query value; a decoded target is "*" or an origin path; every trusted address is contained
// in the ranges parsed from it; the settled client address is an IP address; trace fields
// written upstream are valid field values and read back to what was sent.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/grammar.hpp"
#include "common/http/headers.hpp"
#include "common/http/request.hpp"
#include "common/http/trusted_proxies.hpp"
#include "common/http/url.hpp"
#include "common/telemetry/propagation.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace quorvex;
namespace http = common::http;
namespace telemetry = common::telemetry;

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

bool HasBlankOrControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

void URL(std::string_view text) {
  auto redacted = http::RedactURL(text);
  if (auto q = redacted.find('?'); q != std::string::npos) {
    std::string_view query = std::string_view(redacted).substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      auto pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(eq) != "=REDACTED") {
        fuzz::Fail("a query value shows in a redacted URL: " + redacted);
      }
    }
  }
  if (redacted.find('#') != std::string::npos) fuzz::Fail("a fragment shows in a redacted URL");

  auto u = http::ParseURL(text);
  if (!u) return;
  if (HasBlankOrControl(u->Target) || HasBlankOrControl(u->HostHeader)) {
    fuzz::Fail("a parsed URL would break the request head: " + u->Target + " " + u->HostHeader);
  }
  if (!u->Target.starts_with('/')) fuzz::Fail("a parsed URL's target is not a path: " + u->Target);
  if (u->Port == 0 || u->Host.empty()) fuzz::Fail("a parsed URL has no host or port");
  (void)u->Origin();
}

void Target(std::string_view text) {
  std::string path, query;
  if (!http::ParseTarget(text, path, query)) return;
  if (path != "*" && !path.starts_with('/')) fuzz::Fail("a decoded path does not begin with /");
  for (std::string_view key : {"", "a", "token", "x y"}) (void)http::QueryValue(query, key);
  (void)http::PercentDecode(query, true);
}

void Tokens(std::string_view text) {
  auto nl = text.find('\n');
  auto value = text.substr(0, nl);
  auto token = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  (void)http::IsToken(token);
  (void)http::IsFieldValue(value);
  (void)http::HasToken(value, token);
  (void)http::HasToken(value, "close");
  if (auto hp = http::SplitHostPort(value)) {
    bool bracketed = value.starts_with('[');
    std::string back = (bracketed ? "[" : "") + std::string(hp->host) + (bracketed ? "]:" : ":") +
                       std::string(hp->port);
    if (back != value) fuzz::Fail("host and port do not make up the address they came from");
  }
}

void Proxies(std::string_view text) {
  auto entries = Lines(text);
  auto proxies = http::TrustedProxies::Parse(entries);
  if (!proxies) return;
  for (const auto& e : entries) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(e.substr(0, e.find('/')), ec);
    if (ec) continue;
    if (!proxies->Contains(addr)) fuzz::Fail("a trusted address is not in its own range: " + e);
  }
}

void Client(std::string_view text) {
  static const auto proxies =
      *http::TrustedProxies::Parse({"10.0.0.0/8", "192.168.1.1", "fd00::/8"});
  auto lines = Lines(text);
  http::Headers headers;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) headers.Add("X-Forwarded-For", lines[i]);
  if (!lines.empty()) headers.Add("X-Real-IP", lines.back());
  for (auto peer : {"10.1.2.3", "::ffff:10.1.2.3", "203.0.113.9"}) {
    auto ip = proxies.ClientIP(boost::asio::ip::make_address(peer), headers);
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(ip, ec);
    if (ec) fuzz::Fail("the client address is not an IP address: " + ip);
  }
}

void Trace(std::string_view text) {
  static const telemetry::CompositePropagator propagator(
      {std::make_shared<telemetry::TraceContextPropagator>(),
       std::make_shared<telemetry::BaggagePropagator>()});
  auto lines = Lines(text);
  http::Headers in;
  const char* names[] = {"traceparent", "tracestate", "baggage"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The server's request parser lets no other field value through.
    if (http::IsFieldValue(lines[i])) in.Add(names[std::min<std::size_t>(i, 2)], lines[i]);
  }
  if (!lines.empty()) (void)telemetry::ParseTraceParent(lines[0]);

  auto ctx = propagator.Extract(common::Context::Background(), in);
  http::Headers out;
  propagator.Inject(ctx, out);
  for (const auto& name : propagator.Fields()) {
    for (auto v : out.Values(name)) {
      if (!http::IsFieldValue(v)) fuzz::Fail("an invalid field value would go upstream: " + name);
    }
  }
  auto again = propagator.Extract(common::Context::Background(), out);
  const auto* span = ctx.Value<common::ActiveSpanKey>();
  const auto* spanAgain = again.Value<common::ActiveSpanKey>();
  if (span && span->IsValid()) {
    if (!spanAgain || spanAgain->trace_id != span->trace_id ||
        spanAgain->span_id != span->span_id || spanAgain->trace_flags != span->trace_flags ||
        spanAgain->trace_state != span->trace_state) {
      fuzz::Fail("the trace context sent upstream does not read back");
    }
  }
  // What goes on stays within the size a receiver takes: the members read back are the first
  // ones extracted, whole.
  if (out.Get("baggage").size() > 8192) fuzz::Fail("the baggage sent upstream is over its limit");
  const auto* bag = ctx.Value<telemetry::BaggageKey>();
  const auto* bagAgain = again.Value<telemetry::BaggageKey>();
  if (bag && !bag->empty() && bagAgain) {
    bool same = bagAgain->size() <= bag->size();
    for (std::size_t i = 0; same && i < bagAgain->size(); ++i) {
      same = (*bag)[i].Key == (*bagAgain)[i].Key && (*bag)[i].Value == (*bagAgain)[i].Value &&
             (*bag)[i].Properties == (*bagAgain)[i].Properties;
    }
    if (!same) fuzz::Fail("the baggage sent upstream does not read back");
  }
  if (bag && !bag->empty() && !out.Get("baggage").empty() && !bagAgain) {
    fuzz::Fail("the baggage sent upstream is refused by the next hop");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      URL(text);
      break;
    case 1:
      Target(text);
      break;
    case 2:
      Tokens(text);
      break;
    case 3:
      Proxies(text);
      break;
    case 4:
      Client(text);
      break;
    default:
      Trace(text);
      break;
  }
  return 0;
}
