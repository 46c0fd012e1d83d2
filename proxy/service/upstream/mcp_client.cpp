/*
 * Speaks MCP over HTTP to upstream servers: builds requests, places secrets in them, opens and
 * ends sessions, and reads answers up to a size limit. Opening a session posts "initialize", takes
 * the session id from the answer's headers, then sends the "initialized" notice. The URL and
 * headers of that first request, secrets included, are kept with the id, so the session handle can
 * send a matching end request when it is destroyed. The client and the session ender share one
 * HTTP client and thus its connections.
 */
#include "proxy/service/upstream/mcp_client.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <map>
#include <vector>

#include "common/http/url.hpp"
#include "common/json/json.hpp"
#include "common/protocol/jsonrpc.hpp"
#include "common/telemetry/http_tracing.hpp"

namespace quorvex::proxy::service::upstream {
namespace {

using common::Errorf;
using common::NewError;

// An answer whose body is not wanted is read to its end when it states a length up to this, so
// that its connection can carry the next request; any other (an open event stream) is closed.
constexpr std::size_t kDrainedBody = 64 * 1024;

// The caller can still read the status and headers afterwards, but not the body.
boost::asio::awaitable<void> DrainOrClose(common::http::StreamedResponse& answer) {
  std::size_t length = 0;
  auto stated = answer.Header().Get("Content-Length");
  auto [end, ec] = std::from_chars(stated.data(), stated.data() + stated.size(), length);
  // The whole header text has to be a number: "120" is drained, while "12x", a missing header or a
  // value too large for `size_t` goes straight to the close. A stated length of exactly 65536 is
  // still drained.
  if (!stated.empty() && ec == std::errc() && end == stated.data() + stated.size() &&
      length <= kDrainedBody) {
    (void)co_await ReadBody(answer, kDrainedBody);
  }
  answer.Close();
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern matches at any position, so with a non-empty replacement the loop below would
  // never end.
  if (from.empty()) return s;
  // The search resumes behind the inserted text, so a value that itself contains the pattern is
  // not expanded again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a space, "%XX" a byte. Invalid escapes make the
// pair unreadable, and such pairs are dropped.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: in "a%41" the escape is at 1 and its last digit at
      // 3, below the size of 4, and gives 4 * 16 + 1 = 65, "A". A trailing "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// MCP session ids are visible ASCII (0x21 to 0x7E).
bool ValidSessionID(std::string_view id) {
  if (id.empty() || id.size() > kMaxSessionIDBytes) return false;
  // The id is sent back as a header value, so spaces and line breaks must not get in. Bytes above
  // 0x7F fail as well, whether `char` is signed (they are negative) or unsigned.
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // `unsigned char` matters: `isalnum` is undefined for negative values, and the shift below must
  // give a table index from 0 to 15. A "/" is 0x2F and becomes "%2F"; a literal "+" becomes "%2B",
  // so it is not read back as a space.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<common::http::Client> NewUpstreamHTTPClient() {
  common::http::ClientOptions opts;
  opts.Timeout = kUpstreamExchangeLimit;
  opts.Name = "upstream MCP";
  return std::make_unique<common::http::Client>(opts);
}

std::string SetQueryParam(const std::string& url, const std::string& name,
                          const std::string& value) {
  auto q = url.find('?');
  auto hash = url.find('#', q == std::string::npos ? 0 : q);
  // Without a "?" the base ends at the fragment, or at the end of the URL when `hash` is `npos`,
  // which the minimum turns into the size.
  std::string base = url.substr(0, q == std::string::npos ? std::min(hash, url.size()) : q);
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  std::string_view query;
  if (q != std::string::npos) {
    query = std::string_view(url).substr(q + 1,
                                         (hash == std::string::npos ? url.size() : hash) - q - 1);
  }
  // Parameters by name, values in their order of appearance.
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    // A name without "=" gets an empty value, so "flag" is written back as "flag=".
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    params[*k].push_back(*v);
  }
  // Replaces all earlier values of that name, so a parameter already in the URL cannot compete
  // with the injected one.
  params[name] = {value};
  std::string encoded;
  for (const auto& [k, values] : params) {
    for (const auto& v : values) {
      if (!encoded.empty()) encoded += '&';
      encoded += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return base + "?" + encoded + fragment;
}

// Works in two passes: the first places the secrets that were supplied, the second looks for
// required ones that were not. On an error the request may already carry some of the secrets.
common::Error InjectSecretsIntoRequest(common::http::ClientRequest& req,
                                       const common::vault::SecretTemplate& tmpl,
                                       const boost::json::object& secrets) {
  auto textValue = [](const boost::json::value& v) -> std::optional<std::string> {
    if (!v.is_string() || v.get_string().empty()) return std::nullopt;
    return std::string(v.get_string());
  };
  for (const auto& entry : secrets) {
    // A value that is empty or not a string counts as absent; if the secret is required, the
    // second pass reports it.
    auto value = textValue(entry.value());
    if (!value) continue;
    auto spec = std::find_if(tmpl.Secrets.begin(), tmpl.Secrets.end(),
                             [&](const auto& s) { return s.Name == entry.key(); });
    // A stored secret that the template does not name is not sent to the upstream.
    if (spec == tmpl.Secrets.end()) continue;
    const auto& inj = spec->Injection;
    if (inj.Method == "header") {
      if (inj.HeaderName.empty()) {
        if (spec->Required)
          return Errorf("secret '{}' missing header_name in template", spec->Name);
        // An optional secret without a header name has nowhere to go.
        continue;
      }
      // With the format "Bearer {value}" and the value "abc" the header reads "Bearer abc";
      // without a format the bare value is sent.
      req.Header.Set(inj.HeaderName,
                     inj.Format.empty() ? *value : ReplaceAll(inj.Format, "{value}", *value));
    } else if (inj.Method == "query_param") {
      if (inj.QueryParam.empty()) {
        if (spec->Required)
          return Errorf("secret '{}' missing query_param in template", spec->Name);
        continue;
      }
      // Works on the URL as it stands, so several query secrets build on one another.
      req.URL = SetQueryParam(req.URL, inj.QueryParam, *value);
    } else if (spec->Required) {
      return Errorf("unsupported injection method for secret {}", spec->Name);
    }
  }
  // A required secret that is absent from `secrets` never enters the loop above, hence this
  // separate check over the template. The names are gathered first, so one error lists them all,
  // as in "missing required secrets: a,b".
  std::string missing;
  for (const auto& spec : tmpl.Secrets) {
    if (!spec.Required) continue;
    auto it = secrets.find(spec.Name);
    if (it != secrets.end() && textValue(it->value())) continue;
    if (!missing.empty()) missing += ',';
    missing += spec.Name;
  }
  if (!missing.empty()) return Errorf("missing required secrets: {}", missing);
  return {};
}

common::Result<common::http::ClientRequest> NewMCPRequest(std::string_view method,
                                                          const std::string& url,
                                                          std::string body) {
  // The URL needs a scheme, and this grammar admits no fragment. The error shows the URL in
  // redacted form, since a query may hold credentials.
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    return Errorf(
        "failed to create {} request: {}", method,
        Errorf("parse \"{}\": {}", common::http::RedactURL(url), parsed.error().message()));
  }
  common::http::ClientRequest req;
  // The HTTP verb is fixed; the `method` argument serves the error text alone.
  req.Method = "POST";
  req.URL = url;
  req.Body = std::move(body);
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", kMCPAccept);
  req.Header.Set("mcp-protocol-version", kMCPProtocolVersion);
  return req;
}

boost::json::object ClientCapabilities(const std::optional<boost::json::object>& declared) {
  // A declared object is taken as it is, even an empty one; the defaults apply when nothing was
  // declared.
  if (declared) return *declared;
  return boost::json::object{{"elicitation", boost::json::object{}},
                             {"roots", boost::json::object{{"listChanged", true}}},
                             {"sampling", boost::json::object{}}};
}

boost::asio::awaitable<common::Result<OpenedSession>> InitializeMCPSession(
    common::http::Client& client, const common::Context& ctx, const std::string& url,
    const common::vault::SecretTemplate* secretTemplate, const boost::json::object* secrets,
    const boost::json::object& capabilities) {
  boost::json::object params{
      {"protocolVersion", kMCPProtocolVersion},
      {"capabilities", capabilities},
      {"clientInfo", boost::json::object{{"name", "quorvex-proxy"}, {"version", "1.0.0"}}}};
  common::protocol::Request init;
  init.JSONRPC = "2.0";
  init.ID = boost::json::value(common::protocol::NewID());
  init.Method = "initialize";
  init.Params = boost::json::value(std::move(params));
  common::json::SortKeys(*init.Params);

  auto made = NewMCPRequest("initialize", url, common::protocol::Marshal(init));
  if (!made) co_return made.error();
  common::http::ClientRequest req = std::move(*made);
  if (secretTemplate && secrets) {
    if (auto err = InjectSecretsIntoRequest(req, *secretTemplate, *secrets)) {
      co_return Errorf("failed to inject secrets into initialize request: {}", err);
    }
  }
  // Must be taken after the injection, so that later requests of the session carry the same
  // secrets, and before `req` is moved into `Stream`.
  OpenedSession opened{{}, req.URL, req.Header};
  // Only the head matters.
  auto resp = co_await client.Stream(
      common::telemetry::WithMCPAttributes(ctx, {.Method = "initialize"}), std::move(req));
  if (!resp) co_return Errorf("failed to send initialize request: {}", resp.error());
  auto& answer = **resp;
  // Done before the status is judged, so a refused handshake releases its connection too.
  co_await DrainOrClose(answer);
  if (answer.StatusCode() != 200) {
    co_return Errorf("initialize request failed with status {}", answer.StatusCode());
  }
  std::string_view session = answer.Header().Get("Mcp-Session-Id");
  // An upstream that answers without a session id is refused, because the later requests and the
  // end request are built around one.
  if (session.empty()) co_return NewError("no session ID returned in initialize response");
  if (!ValidSessionID(session)) {
    // The message gives the size of the id and not its text, which may contain unprintable bytes.
    co_return Errorf(
        "invalid session ID in initialize response: {} bytes, visible ASCII of at most {} taken",
        session.size(), kMaxSessionIDBytes);
  }
  // Copied, because `session` is a view into the headers of an answer that goes when this function
  // returns.
  opened.ID = std::string(session);

  // The lifecycle's last step: servers enable what depends on the client's capabilities (an
  // elicitation tool, say) only once they are told the client is ready. Its answer (202, no
  // body) carries nothing the session depends on, so a failure here is left to the call.
  auto notice = NewMCPRequest("notifications/initialized", url,
                              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  if (notice) {
    // The URL and headers of the first request already hold the secrets, so nothing is injected a
    // second time.
    notice->URL = opened.URL;
    notice->Header = opened.Headers;
    notice->Header.Set("Mcp-Session-Id", opened.ID);
    auto traced =
        common::telemetry::WithMCPAttributes(ctx, {.Method = "notifications/initialized"});
    // Awaited before the session is handed out, so the notice goes ahead of the caller's first
    // request.
    if (auto sent = co_await client.Stream(traced, std::move(*notice))) {
      co_await DrainOrClose(**sent);
    }
  }
  co_return opened;
}

boost::asio::awaitable<common::Result<std::string>> ReadBody(common::http::StreamedResponse& r,
                                                             std::size_t limit) {
  std::string body;
  std::size_t step = 4096;
  for (;;) {
    const auto old = body.size();
    // The buffer grows before the read and is cut back to what arrived. Growing may move the text,
    // so the target pointer is worked out anew in each round.
    body.resize(old + step);
    auto got = co_await r.Read(body.data() + old, step);
    if (!got) co_return got.error();
    body.resize(old + *got);
    if (*got == 0) co_return body;
    // Checked after the read, so memory can exceed the limit by at most one step; a body of
    // exactly `limit` bytes is accepted.
    if (body.size() > limit) {
      r.Close();
      co_return Errorf("upstream answer body exceeds {} bytes", limit);
    }
    // Steps run 4096, 8192, 16384 and so on up to 256 KiB, which keeps small answers cheap and
    // large ones to few reads.
    step = std::min<std::size_t>(step * 2, 256 * 1024);
  }
}

// Leaves `ender_` null, so destroying such a session sends nothing to the upstream.
UpstreamSession::UpstreamSession(std::string id, std::string url)
    : id_(std::move(id)), url_(std::move(url)) {}

UpstreamSession::UpstreamSession(std::string id, std::string url, common::http::Headers headers,
                                 std::shared_ptr<SessionEnder> ender, asio::any_io_executor ex)
    : id_(std::move(id)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      ender_(std::move(ender)),
      ex_(std::move(ex)),
      opened_(true) {}

UpstreamSession::~UpstreamSession() {
  // A destructor cannot await, so the end request is handed to the ender together with the
  // executor saved at opening. As `OpenSession` returns a shared pointer, this happens when its
  // last holder lets go.
  if (ender_) ender_->End(ex_, EndRequest(url_, id_, headers_));
}

MCPClient::MCPClient(std::shared_ptr<common::http::Client> http,
                     std::shared_ptr<SessionEnder> ender)
    : http_(std::move(http)), ender_(std::move(ender)) {}

asio::awaitable<common::Result<std::shared_ptr<UpstreamSession>>> MCPClient::OpenSession(
    const common::Context& ctx, const std::string& url,
    const common::vault::SecretTemplate* secretTemplate, const boost::json::object* secrets,
    const boost::json::object& capabilities) {
  auto opened =
      co_await InitializeMCPSession(*http_, ctx, url, secretTemplate, secrets, capabilities);
  if (!opened) co_return opened.error();
  // The caller's executor is stored in the session, since its destructor has no coroutine to ask
  // for one.
  co_return std::make_shared<UpstreamSession>(std::move(opened->ID), std::move(opened->URL),
                                              std::move(opened->Headers), ender_,
                                              co_await asio::this_coro::executor);
}

// The body is not read here; the caller reads it, for instance with `ReadBody`, and decides what
// the status means.
asio::awaitable<common::Result<std::unique_ptr<common::http::StreamedResponse>>> MCPClient::Send(
    const common::Context& ctx, common::http::ClientRequest req) {
  co_return co_await http_->Stream(ctx, std::move(req));
}

// Ends a session that is known by its id alone, without a handle, so the secrets have to be
// injected afresh. An unusable URL ends the attempt silently.
void MCPClient::EndSession(const asio::any_io_executor& ex, const std::string& url,
                           const std::string& sessionID,
                           const common::vault::SecretTemplate* secretTemplate,
                           const boost::json::object* secrets) {
  auto made = NewMCPRequest("DELETE", url, "");
  if (!made) return;
  // An end without the secrets is still worth sending: the upstream may take it.
  if (secretTemplate && secrets) (void)InjectSecretsIntoRequest(*made, *secretTemplate, *secrets);
  // Takes the URL from the request and not the argument, because a query secret may have been
  // added to it.
  ender_->End(ex, EndRequest(made->URL, sessionID, made->Header));
}

std::shared_ptr<MCPClient> NewMCPClient(common::logger::Logger logger,
                                        common::telemetry::Registry& registry) {
  std::shared_ptr<common::http::Client> http = NewUpstreamHTTPClient();
  // `http` is copied here and moved below, and the order matters: the ender needs its own share,
  // which also keeps the HTTP client alive for end requests after the `MCPClient` is gone.
  auto ender =
      std::make_shared<SessionEnder>(http, std::move(logger), SessionEndCounters(registry));
  return std::make_shared<MCPClient>(std::move(http), std::move(ender));
}

}  // namespace quorvex::proxy::service::upstream
