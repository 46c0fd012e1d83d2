#include "proxy/docs/docs.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace quorvex::proxy::docs {

std::string SwaggerDocument(std::string_view host) {
  auto doc = boost::json::parse(EmbeddedSwaggerJSON()).as_object();
  if (host.empty()) return boost::json::serialize(doc);
  // "host" goes before "basePath", where Swagger documents usually have it.
  boost::json::object out;
  for (const auto& [k, v] : doc) {
    if (k == "basePath") out["host"] = host;
    out[k] = v;
  }
  return boost::json::serialize(out);
}

}  // namespace quorvex::proxy::docs
