#include "proxy/handler/swagger.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <memory>

#include "common/utils/strings.hpp"
#include "proxy/docs/docs.hpp"

namespace quorvex::proxy::handler {
namespace {

// FNV-1a: the served document differs by host, so its tag is made from its text.
std::string TagOf(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return fmt::format("\"{:016x}\"", h);
}

// Whether "If-None-Match" names `tag` (weak tags compare alike, "*" matches any).
bool Matches(std::string_view ifNoneMatch, std::string_view tag) {
  while (!ifNoneMatch.empty()) {
    auto comma = ifNoneMatch.find(',');
    auto item = common::utils::TrimSpace(ifNoneMatch.substr(0, comma));
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

// The page's files are 2.2 MB a load: a browser keeps them and asks each time whether they
// changed, which costs an answer without a body until the program is rebuilt with other files.
void Send(common::http::RequestContext& c, std::string_view type, std::string_view body,
          std::string_view tag) {
  c.Header("Cache-Control", "no-cache");
  c.Header("ETag", tag);
  if (Matches(c.GetHeader("If-None-Match"), tag)) {
    c.Data(304, {}, std::string_view());
    return;
  }
  c.Data(200, type, body);
}

struct Document {
  std::string text;
  std::string tag;
};

boost::asio::awaitable<void> ServeSwagger(const Document& doc, common::http::RequestContext& c) {
  auto any = c.Param("any");
  if (any == "/") {
    c.Header("Location", "index.html");
    c.String(301, "");
    co_return;
  }
  auto name = any.substr(1);
  if (name == "doc.json") {
    Send(c, common::http::MIMEJSONUTF8, doc.text, doc.tag);
    co_return;
  }
  const auto* asset = docs::FindAsset(name);
  if (!asset) {
    c.String(404, "404 page not found");
    co_return;
  }
  Send(c, asset->ContentType, asset->Data, asset->ETag);
}

}  // namespace

common::http::HandlerFunc SwaggerHandler(std::string_view host) {
  std::string text = docs::SwaggerDocument(host);
  std::string tag = TagOf(text);
  auto doc = std::make_shared<const Document>(Document{std::move(text), std::move(tag)});
  return [doc](common::http::RequestContext& c) { return ServeSwagger(*doc, c); };
}

std::string PublicHost(std::string_view resourceURL) {
  auto u = boost::urls::parse_absolute_uri(resourceURL);
  if (!u) return {};
  return std::string(u->encoded_host_and_port());
}

}  // namespace quorvex::proxy::handler
