#include "proxy/handler/call_route.hpp"

#include <boost/json/object.hpp>

#include "common/utils/utf8.hpp"
#include "proxy/model/uri_template.hpp"
#include "proxy/service/registry/server_access.hpp"

namespace quorvex::proxy::handler {

using common::protocol::Request;

namespace {

// The non-empty text member `key` of `params`; empty when missing or not a text.
std::string_view TextMember(const boost::json::object& params, std::string_view key) {
  const auto* v = params.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

template <class T, class Match>
const T* FindIn(const std::optional<std::vector<T>>& list, Match match) {
  if (!list) return nullptr;
  for (const auto& item : *list) {
    if (match(item)) return &item;
  }
  return nullptr;
}

// The server of the first prompt named `name`: the user's own prompts first.
std::string PromptServer(std::string_view name, const service::RegistryView& view) {
  if (const auto* p =
          FindIn(view.UserPrompts, [&](const model::Prompt& p) { return p.Name == name; })) {
    return p->ServerName;
  }
  if (view.Prompts) {
    if (const auto* p = view.Prompts->Find(name)) return p->ServerName;
  }
  return {};
}

// The server of the first resource listed with exactly this URI, shared before the user's own.
std::string ListedResourceServer(std::string_view uri, const service::RegistryView& view) {
  if (view.Resources) {
    if (const auto* r = view.Resources->Find(uri)) return r->ServerName;
  }
  if (const auto* r =
          FindIn(view.UserResources, [&](const model::Resource& r) { return r.URI == uri; })) {
    return r->ServerName;
  }
  return {};
}

// The server of the first resource template whose URI template `match` accepts, shared before
// the user's own, each list in its order.
template <class Match>
std::string TemplateServer(const service::RegistryView& view, Match match) {
  if (view.ResourceTemplates) {
    for (const auto& t : view.ResourceTemplates->Items) {
      if (match(t.URITemplate)) return t.ServerName;
    }
  }
  if (const auto* t = FindIn(view.UserResourceTemplates, [&](const model::ResourceTemplate& t) {
        return match(t.URITemplate);
      })) {
    return t->ServerName;
  }
  return {};
}

// The owner's name, or the reason the request names no item.
struct Owner {
  Owner() = default;
  Owner(std::string server) : name(std::move(server)) {}
  static Owner Malformed(std::string_view why) {
    Owner o;
    o.malformed = why;
    return o;
  }

  std::string name;
  std::string_view malformed;
};

Owner ToolOwner(const boost::json::object& params, const service::RegistryView& view) {
  auto name = TextMember(params, "name");
  if (name.empty()) return {};
  if (view.Tools) {
    if (const auto* t = view.Tools->Find(name)) return {t->ServerName};
  }
  if (const auto* t =
          FindIn(view.UserTools, [&](const model::Tool& t) { return t.Name == name; })) {
    return {t->ServerName};
  }
  return {};
}

Owner PromptOwner(const boost::json::object& params, const service::RegistryView& view) {
  auto name = TextMember(params, "name");
  if (name.empty())
    return Owner::Malformed("Missing or invalid prompt name in prompts/get request");
  return {PromptServer(name, view)};
}

Owner ResourceOwner(const boost::json::object& params, const service::RegistryView& view) {
  auto uri = TextMember(params, "uri");
  if (uri.empty())
    return Owner::Malformed("Missing or invalid resource URI in resources/read request");
  if (auto server = ListedResourceServer(uri, view); !server.empty()) return {server};
  // A URI no server lists goes to the first server with a template that produces it.
  return {TemplateServer(view, [&](std::string_view uriTemplate) {
    return model::MatchesURITemplate(uriTemplate, uri);
  })};
}

Owner CompletionOwner(const boost::json::object& params, const service::RegistryView& view) {
  const auto* ref = params.if_contains("ref");
  const auto* refObject = ref ? ref->if_object() : nullptr;
  const std::string_view type = refObject ? TextMember(*refObject, "type") : std::string_view();
  if (type == "ref/prompt") {
    auto name = TextMember(*refObject, "name");
    if (!name.empty()) return {PromptServer(name, view)};
  } else if (type == "ref/resource") {
    // The reference names a template by its URI template, or a resource by its URI.
    auto uri = TextMember(*refObject, "uri");
    if (!uri.empty()) {
      auto server =
          TemplateServer(view, [&](std::string_view uriTemplate) { return uriTemplate == uri; });
      return {server.empty() ? ListedResourceServer(uri, view) : server};
    }
  }
  return Owner::Malformed("Missing or invalid reference in completion/complete request");
}

Owner OwnerOf(const Request& req, const service::RegistryView& view) {
  if (!req.Params || !req.Params->is_object()) return {};
  const auto& params = req.Params->as_object();
  if (req.Method == "tools/call") return ToolOwner(params, view);
  if (req.Method == "prompts/get") return PromptOwner(params, view);
  if (req.Method == "resources/read" || IsSubscription(req.Method)) {
    return ResourceOwner(params, view);
  }
  if (req.Method == "completion/complete") return CompletionOwner(params, view);
  return {};
}

std::size_t StickyInstance(std::string_view sessionID, std::size_t n) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < sessionID.size();) {
    // An invalid byte counts as U+FFFD, one byte at a time.
    std::uint32_t c = 0xFFFD;
    const std::size_t len = common::Utf8SequenceLength(sessionID, i);
    if (len > 0) {
      const auto b = [&](std::size_t k) { return static_cast<unsigned char>(sessionID[i + k]); };
      if (len == 1) c = b(0);
      if (len == 2) c = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
      if (len == 3) c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
      if (len == 4) {
        c = ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
            (b(3) & 0x3Fu);
      }
    }
    h = (h * 31 + c) % n;
    i += len > 0 ? len : 1;
  }
  return static_cast<std::size_t>(h);
}

}  // namespace

bool IsSubscription(std::string_view method) {
  return method == "resources/subscribe" || method == "resources/unsubscribe";
}

service::ViewRequest CallView(std::string_view method, std::string_view userID) {
  service::ViewRequest want;
  want.Servers = true;
  want.Preferences = true;
  want.UserID = std::string(userID);
  want.Tools = want.UserTools = method == "tools/call";
  // A completion's reference names a prompt or a resource template (or a resource); a read's URI
  // may be one no server lists but a template produces.
  const bool completion = method == "completion/complete";
  const bool read = method == "resources/read" || IsSubscription(method);
  want.Prompts = want.UserPrompts = method == "prompts/get" || completion;
  want.Resources = want.UserResources = read || completion;
  want.ResourceTemplates = want.UserResourceTemplates = read || completion;
  return want;
}

CallRoute RouteCall(const Request& req, const service::RegistryView& view,
                    const std::vector<std::string>& callerGroups) {
  using enum CallRoute::Refusal;
  CallRoute route;
  auto owner = OwnerOf(req, view);
  route.Malformed = owner.malformed;
  if (owner.name.empty()) {
    route.Refused = NoOwner;
    return route;
  }
  route.Name = std::move(owner.name);
  const auto* server = view.Servers ? view.Servers->Find(route.Name) : nullptr;
  if (!server) {
    route.Refused = NotCached;
  } else if (!service::MayUseServer(*server, callerGroups)) {
    route.Refused = GroupDenied;
  } else if (!view.IsServerEnabled(server->ID)) {
    route.Refused = Disabled;
  } else {
    route.Server = server;
  }
  return route;
}

std::string InstanceURL(std::string_view sessionID, const std::vector<std::string>& instances) {
  std::string url = instances.size() == 1 ? instances.front()
                                          : instances[StickyInstance(sessionID, instances.size())];
  if (url.ends_with("/mcp")) url.resize(url.size() - 4);
  return url + "/mcp";
}

}  // namespace quorvex::proxy::handler
