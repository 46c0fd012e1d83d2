#include "proxy/handler/swagger.hpp"

#include <boost/url/parse.hpp>
#include <memory>

#include "proxy/docs/docs.hpp"

namespace quorvex::proxy::handler {

common::http::HandlerFunc SwaggerHandler(std::string_view host) {
  auto doc = std::make_shared<const std::string>(docs::SwaggerDocument(host));
  return [doc](common::http::RequestContext& c) -> boost::asio::awaitable<void> {
    auto any = c.Param("any");
    if (any == "/") {
      c.Header("Location", "index.html");
      c.String(301, "");
      co_return;
    }
    auto name = any.substr(1);
    if (name == "doc.json") {
      c.Data(200, common::http::MIMEJSONUTF8, *doc);
      co_return;
    }
    const auto* asset = docs::FindAsset(name);
    if (!asset) {
      c.String(404, "404 page not found");
      co_return;
    }
    c.Data(200, asset->ContentType, asset->Data);
  };
}

std::string PublicHost(std::string_view resourceURL) {
  auto u = boost::urls::parse_absolute_uri(resourceURL);
  if (!u) return {};
  return std::string(u->encoded_host_and_port());
}

}  // namespace quorvex::proxy::handler
