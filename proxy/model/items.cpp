/*
 * Turns tools, prompts, resources, resource templates and their list answers into JSON and back.
 * ToJson and FromJson share one set of keys, largely snake case, while AppendMCPEntry writes a
 * second, smaller form with camel case keys straight into a string. List and response overloads go
 * through shared templates that pick the single-item overload by element type. Reading runs
 * through an ObjectReader, whose error is returned once all members have been asked for.
 */
#include "proxy/model/items.hpp"

#include <boost/json/object.hpp>

#include "common/json/decode.hpp"
#include "common/json/json.hpp"

namespace quorvex::proxy::model {

using common::json::ObjectReader;

// Strings are tested for emptiness but InputSchema only for presence, so a schema that holds {} or
// JSON null is still written. A default Tool gives {}.
boost::json::value ToJson(const Tool& t) {
  boost::json::object o;
  if (!t.Name.empty()) o["name"] = t.Name;
  if (!t.Title.empty()) o["title"] = t.Title;
  if (!t.Description.empty()) o["description"] = t.Description;
  if (t.InputSchema) o["inputSchema"] = *t.InputSchema;
  if (!t.Namespace.empty()) o["namespace"] = t.Namespace;
  if (!t.ServerName.empty()) o["server_name"] = t.ServerName;
  if (!t.ServerID.empty()) o["server_id"] = t.ServerID;
  if (t.RequiresSecrets) o["requires_secrets"] = true;
  if (!t.SecretsRequiredFor.empty()) o["secrets_required_for"] = t.SecretsRequiredFor;
  return o;
}

boost::json::value ToJson(const Prompt& p) {
  boost::json::object o;
  o["name"] = p.Name;
  o["title"] = p.Title;
  o["description"] = p.Description;
  // Tests presence, not length: an empty argument list still gives [], and only an absent one
  // gives null.
  if (p.Arguments) {
    boost::json::array a(p.Arguments->begin(), p.Arguments->end());
    o["arguments"] = std::move(a);
  } else {
    o["arguments"] = nullptr;
  }
  o["server_name"] = p.ServerName;
  o["namespace"] = p.Namespace;
  return o;
}

// The key here is "mime_type"; AppendMCPEntry writes the same field as "mimeType", so the two
// forms can't be swapped.
boost::json::value ToJson(const Resource& r) {
  return boost::json::object{{"uri", r.URI},
                             {"name", r.Name},
                             {"title", r.Title},
                             {"description", r.Description},
                             {"mime_type", r.MimeType},
                             {"namespace", r.Namespace},
                             {"server_name", r.ServerName}};
}

boost::json::value ToJson(const ResourceTemplate& t) {
  boost::json::object o{{"uri_template", t.URITemplate},
                        {"name", t.Name},
                        {"title", t.Title},
                        {"description", t.Description},
                        {"mime_type", t.MimeType}};
  // A Boost.JSON object keeps insertion order, so the annotations land between "mime_type" and
  // "namespace"; without them the key is missing rather than null.
  if (t.Annotations) o["annotations"] = *t.Annotations;
  o["namespace"] = t.Namespace;
  o["server_name"] = t.ServerName;
  return o;
}

namespace {

// ToJson(x) is resolved for T when the template is instantiated, so a new item type needs its own
// ToJson in this namespace. An empty list gives [].
template <class T>
boost::json::value ListJson(const std::vector<T>& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& x : list) a.push_back(ToJson(x));
  return a;
}

// Keeps "no list" apart from "no entries": a ToolsListResponse without a list becomes
// {"tools":null,"total":0}, one with an empty list {"tools":[],"total":0}.
template <class T>
boost::json::value OptionalListJson(const std::optional<std::vector<T>>& list) {
  return list ? ListJson(*list) : boost::json::value(nullptr);
}

// The lambda lets overload resolution choose the FromJson for T, so one body serves all four item
// types.
template <class T>
common::Error ReadList(const boost::json::value& j, std::string_view type, std::vector<T>& out) {
  return common::json::ReadArray(j, type, out,
                                 [](const boost::json::value& e, T& x) { return FromJson(e, x); });
}

// Parses into a local list and assigns it only on success, so a bad entry leaves `out` as it was
// instead of half filled. The error goes back to the reader.
template <class T>
void ReadOptionalList(ObjectReader& r, std::string_view key, std::string_view type,
                      std::optional<std::vector<T>>& out) {
  r.Member(key, [&](const boost::json::value& v) {
    std::vector<T> list;
    auto err = ReadList(v, type, list);
    if (!err) out = std::move(list);
    return err;
  });
}

}  // namespace

boost::json::value ToJson(const std::vector<Tool>& list) {
  return ListJson(list);
}
boost::json::value ToJson(const std::vector<Prompt>& list) {
  return ListJson(list);
}
boost::json::value ToJson(const std::vector<Resource>& list) {
  return ListJson(list);
}
boost::json::value ToJson(const std::vector<ResourceTemplate>& list) {
  return ListJson(list);
}

// Total is copied as it stands, not counted from the list: two tools with a Total of 50 are
// written with "total":50.
boost::json::value ToJson(const ToolsListResponse& r) {
  return boost::json::object{{"tools", OptionalListJson(r.Tools)}, {"total", r.Total}};
}
boost::json::value ToJson(const PromptsListResponse& r) {
  return boost::json::object{{"prompts", OptionalListJson(r.Prompts)}, {"total", r.Total}};
}
boost::json::value ToJson(const ResourcesListResponse& r) {
  return boost::json::object{{"resources", OptionalListJson(r.Resources)}, {"total", r.Total}};
}

// Appends to `out` without clearing it and adds no separator, so a caller that joins entries must
// write the commas itself. Description and name appear even when empty: a tool named "add" with
// nothing else set gives {"description":"","name":"add"}.
void AppendMCPEntry(const Tool& t, std::string& out) {
  out += "{\"description\":";
  common::json::MarshalStringTo(t.Description, out);
  if (t.InputSchema) {
    out += ",\"inputSchema\":";
    common::json::MarshalTo(*t.InputSchema, out);
  }
  out += ",\"name\":";
  common::json::MarshalStringTo(t.Name, out);
  out += '}';
}

void AppendMCPEntry(const Prompt& p, std::string& out) {
  out += '{';
  // An absent and an empty list are both left out here, unlike in ToJson. The block can end with a
  // comma because the description always follows it.
  if (p.Arguments && !p.Arguments->empty()) {
    out += "\"arguments\":[";
    for (std::size_t i = 0; i < p.Arguments->size(); ++i) {
      // The comma goes before each element but the first, so two elements give [a,b] and none
      // trails.
      if (i) out += ',';
      common::json::MarshalTo((*p.Arguments)[i], out);
    }
    out += "],";
  }
  out += "\"description\":";
  common::json::MarshalStringTo(p.Description, out);
  out += ",\"name\":";
  common::json::MarshalStringTo(p.Name, out);
  out += '}';
}

void AppendMCPEntry(const Resource& r, std::string& out) {
  out += "{\"description\":";
  common::json::MarshalStringTo(r.Description, out);
  // Description is always written before this, so the optional member brings its own leading
  // comma. The resource's title has no place in this form.
  if (!r.MimeType.empty()) {
    out += ",\"mimeType\":";
    common::json::MarshalStringTo(r.MimeType, out);
  }
  out += ",\"name\":";
  common::json::MarshalStringTo(r.Name, out);
  out += ",\"uri\":";
  common::json::MarshalStringTo(r.URI, out);
  out += '}';
}

// Name is the fixed point: optional members before it end with a comma, and the title after it
// starts with one. Any combination thus stays valid JSON; with all of them missing the result has
// just "name" and "uriTemplate". Unlike the other entries, an empty description is dropped.
void AppendMCPEntry(const ResourceTemplate& t, std::string& out) {
  out += '{';
  if (t.Annotations) {
    out += "\"annotations\":";
    common::json::MarshalTo(*t.Annotations, out);
    out += ',';
  }
  if (!t.Description.empty()) {
    out += "\"description\":";
    common::json::MarshalStringTo(t.Description, out);
    out += ',';
  }
  if (!t.MimeType.empty()) {
    out += "\"mimeType\":";
    common::json::MarshalStringTo(t.MimeType, out);
    out += ',';
  }
  out += "\"name\":";
  common::json::MarshalStringTo(t.Name, out);
  if (!t.Title.empty()) {
    out += ",\"title\":";
    common::json::MarshalStringTo(t.Title, out);
  }
  out += ",\"uriTemplate\":";
  common::json::MarshalStringTo(t.URITemplate, out);
  out += '}';
}

// The keys must stay in step with ToJson for Tool, or a field is lost between writing and reading.
// The single calls return nothing that is checked, so look at the returned error before using
// `out`.
common::Error FromJson(const boost::json::value& j, Tool& out) {
  ObjectReader r(j, "Tool");
  r.String("name", out.Name);
  r.String("title", out.Title);
  r.String("description", out.Description);
  r.Any("inputSchema", out.InputSchema);
  r.String("namespace", out.Namespace);
  r.String("server_name", out.ServerName);
  r.String("server_id", out.ServerID);
  r.Bool("requires_secrets", out.RequiresSecrets);
  r.String("secrets_required_for", out.SecretsRequiredFor);
  return r.error();
}

common::Error FromJson(const boost::json::value& j, Prompt& out) {
  ObjectReader r(j, "Prompt");
  r.String("name", out.Name);
  r.String("title", out.Title);
  r.String("description", out.Description);
  r.Member("arguments", [&](const boost::json::value& v) -> common::Error {
    const auto* arr = v.if_array();
    if (!arr)
      return common::NewError("invalid JSON for Prompt.arguments: expected a list of objects");
    // Collected apart from `out`, so an element refused midway leaves out.Arguments unchanged.
    std::vector<boost::json::value> args;
    for (const auto& e : *arr) {
      // Elements may be objects or null: [{"name":"a"},null] passes, ["a"] is refused.
      if (!e.is_object() && !e.is_null()) {
        return common::NewError("invalid JSON for Prompt.arguments: expected a list of objects");
      }
      // The input is const and SortKeys works in place, hence the copy. Sorting makes the stored
      // key order independent of the sender's.
      boost::json::value copy = e;
      common::json::SortKeys(copy);
      args.push_back(std::move(copy));
    }
    out.Arguments = std::move(args);
    return {};
  });
  r.String("server_name", out.ServerName);
  r.String("namespace", out.Namespace);
  return r.error();
}

common::Error FromJson(const boost::json::value& j, Resource& out) {
  ObjectReader r(j, "Resource");
  r.String("uri", out.URI);
  r.String("name", out.Name);
  r.String("title", out.Title);
  r.String("description", out.Description);
  r.String("mime_type", out.MimeType);
  r.String("namespace", out.Namespace);
  r.String("server_name", out.ServerName);
  return r.error();
}

// Reads the keys ToJson writes; the "uriTemplate" and "mimeType" of the MCP form are not looked
// for.
common::Error FromJson(const boost::json::value& j, ResourceTemplate& out) {
  ObjectReader r(j, "ResourceTemplate");
  r.String("uri_template", out.URITemplate);
  r.String("name", out.Name);
  r.String("title", out.Title);
  r.String("description", out.Description);
  r.String("mime_type", out.MimeType);
  r.Any("annotations", out.Annotations);
  r.String("namespace", out.Namespace);
  r.String("server_name", out.ServerName);
  return r.error();
}

// The type name handed to ReadList is a plain string that the compiler can't check against the
// element type, so keep the two matched in these overloads.
common::Error FromJson(const boost::json::value& j, std::vector<Tool>& out) {
  return ReadList(j, "Tool", out);
}
common::Error FromJson(const boost::json::value& j, std::vector<Prompt>& out) {
  return ReadList(j, "Prompt", out);
}
common::Error FromJson(const boost::json::value& j, std::vector<Resource>& out) {
  return ReadList(j, "Resource", out);
}
common::Error FromJson(const boost::json::value& j, std::vector<ResourceTemplate>& out) {
  return ReadList(j, "ResourceTemplate", out);
}

common::Error FromJson(const boost::json::value& j, ToolsListResponse& out) {
  ObjectReader r(j, "ToolsListResponse");
  ReadOptionalList(r, "tools", "Tool", out.Tools);
  // Taken as sent and not compared with the number of entries read.
  r.Int("total", out.Total);
  return r.error();
}
common::Error FromJson(const boost::json::value& j, PromptsListResponse& out) {
  ObjectReader r(j, "PromptsListResponse");
  ReadOptionalList(r, "prompts", "Prompt", out.Prompts);
  r.Int("total", out.Total);
  return r.error();
}
common::Error FromJson(const boost::json::value& j, ResourcesListResponse& out) {
  ObjectReader r(j, "ResourcesListResponse");
  ReadOptionalList(r, "resources", "Resource", out.Resources);
  r.Int("total", out.Total);
  return r.error();
}

}  // namespace quorvex::proxy::model
