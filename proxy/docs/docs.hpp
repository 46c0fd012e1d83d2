// The API description document (Swagger 2.0) and the files of its documentation page, embedded
// into the program when it is built: the document from proxy/docs/swagger.json, the page from
// the pinned swagger-ui-dist package (proxy/docs/ui) with our own swagger-initializer.js.
#pragma once

#include <string>
#include <string_view>

namespace quorvex::proxy::docs {

// The document's registration record.
struct SwaggerSpec {
  std::string Version = "1.0.0";
  std::string Title = "Quorvex Proxy Service API";
  std::string Description = "API for MCP protocol proxy and user management";
  std::string BasePath = "/";
  std::string InfoInstanceName = "swagger";
};

struct Asset {
  std::string_view Name;
  std::string_view ContentType;
  std::string_view Data;
  // The file's entity tag (quoted, from its SHA-256), which changes when the file does.
  std::string_view ETag;
};

// A file of the documentation page by its name ("index.html", "swagger-ui-bundle.js", ...), or
// null.
const Asset* FindAsset(std::string_view name);

// The document as served, with "host" naming the deployment's public host ("host:port"), left
// out when `host` is empty.
std::string SwaggerDocument(std::string_view host);

// The embedded document text, without a host.
std::string_view EmbeddedSwaggerJSON();

}  // namespace quorvex::proxy::docs
