// Tools, prompts, resources and resource templates of the upstream servers, and the list answers.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.hpp"

namespace quorvex::proxy::model {

// Every member is left out of the JSON when empty.
struct Tool {
  std::string Name;                               // "name"
  std::string Title;                              // "title"
  std::string Description;                        // "description"
  std::optional<boost::json::value> InputSchema;  // "inputSchema", kept verbatim
  std::string Namespace;                          // "namespace"
  std::string ServerName;                         // "server_name"
  std::string ServerID;                           // "server_id"
  bool RequiresSecrets = false;                   // "requires_secrets"
  std::string SecretsRequiredFor;                 // "secrets_required_for"
};

// Every member is always written.
struct Prompt {
  std::string Name;                                          // "name"
  std::string Title;                                         // "title"
  std::string Description;                                   // "description"
  std::optional<std::vector<boost::json::value>> Arguments;  // "arguments" (null when absent)
  std::string ServerName;                                    // "server_name"
  std::string Namespace;                                     // "namespace"
};

// Every member is always written.
struct Resource {
  std::string URI;          // "uri"
  std::string Name;         // "name"
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string MimeType;     // "mime_type"
  std::string Namespace;    // "namespace"
  std::string ServerName;   // "server_name"
};

// A URI template (RFC 6570) by which the server reads a family of resources. Every member but
// the annotations is always written.
struct ResourceTemplate {
  std::string URITemplate;                        // "uri_template"
  std::string Name;                               // "name"
  std::string Title;                              // "title"
  std::string Description;                        // "description"
  std::string MimeType;                           // "mime_type"
  std::optional<boost::json::value> Annotations;  // "annotations", kept verbatim
  std::string Namespace;                          // "namespace"
  std::string ServerName;                         // "server_name"
};

// A list that is absent is written as null, an empty one as [].
struct ToolsListResponse {
  std::optional<std::vector<Tool>> Tools;  // "tools"
  std::int64_t Total = 0;                  // "total"
};

struct PromptsListResponse {
  std::optional<std::vector<Prompt>> Prompts;  // "prompts"
  std::int64_t Total = 0;                      // "total"
};

struct ResourcesListResponse {
  std::optional<std::vector<Resource>> Resources;  // "resources"
  std::int64_t Total = 0;                          // "total"
};

boost::json::value ToJson(const Tool& t);
boost::json::value ToJson(const Prompt& p);
boost::json::value ToJson(const Resource& r);
boost::json::value ToJson(const ResourceTemplate& t);
boost::json::value ToJson(const std::vector<Tool>& list);
boost::json::value ToJson(const std::vector<Prompt>& list);
boost::json::value ToJson(const std::vector<Resource>& list);
boost::json::value ToJson(const std::vector<ResourceTemplate>& list);
boost::json::value ToJson(const ToolsListResponse& r);
boost::json::value ToJson(const PromptsListResponse& r);
boost::json::value ToJson(const ResourcesListResponse& r);

// Appends the item as an MCP list answer carries it, members in lexicographic order: a tool's
// "description", "inputSchema" (when it has one) and "name"; a prompt's "arguments" (when not
// empty), "description" and "name"; a resource's "description", "mimeType" (when not empty),
// "name" and "uri"; a resource template's "annotations" (when present), "description", "mimeType"
// (each when not empty), "name", "title" (when not empty) and "uriTemplate".
void AppendMCPEntry(const Tool& t, std::string& out);
void AppendMCPEntry(const Prompt& p, std::string& out);
void AppendMCPEntry(const Resource& r, std::string& out);
void AppendMCPEntry(const ResourceTemplate& t, std::string& out);

common::Error FromJson(const boost::json::value& j, Tool& out);
common::Error FromJson(const boost::json::value& j, Prompt& out);
common::Error FromJson(const boost::json::value& j, Resource& out);
common::Error FromJson(const boost::json::value& j, ResourceTemplate& out);
common::Error FromJson(const boost::json::value& j, std::vector<Tool>& out);
common::Error FromJson(const boost::json::value& j, std::vector<Prompt>& out);
common::Error FromJson(const boost::json::value& j, std::vector<Resource>& out);
common::Error FromJson(const boost::json::value& j, std::vector<ResourceTemplate>& out);
common::Error FromJson(const boost::json::value& j, ToolsListResponse& out);
common::Error FromJson(const boost::json::value& j, PromptsListResponse& out);
common::Error FromJson(const boost::json::value& j, ResourcesListResponse& out);

}  // namespace quorvex::proxy::model
