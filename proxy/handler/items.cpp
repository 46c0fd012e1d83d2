// The list answers and the resolution of the server that owns a called item.
#include <boost/json/object.hpp>

#include "common/auth/user_context.hpp"
#include "proxy/handler/mcp.hpp"
#include "proxy/model/uri_template.hpp"

namespace quorvex::proxy::handler {

namespace logf = common::logger;
using common::protocol::ErrorResponse;

// The parts in which the four list answers differ, so that itemsList is written once: the JSON
// member, the texts for logs and errors, and the query to run. The views point at string literals
// and the instances are function-local statics, so a kind stays valid while the coroutine that
// holds a reference to it is suspended.
template <class T>
struct MCPHandler::ListKind {
  std::string_view member;  // "tools", "prompts", "resources", "resourceTemplates"
  std::string_view context;
  std::string_view noSessionID;
  std::string_view sessionFailed;
  std::string_view listFailed;
  std::string_view errorMessage;
  // T is part of the query's result type, so pairing a kind with the query of another item type
  // does not compile.
  asio::awaitable<common::Result<service::VisibleItems<T>>> (service::ProxyService::*visible)(
      const common::Context&, const service::RegistryView*);
};

// Checks the session, runs the kind's query and joins the items' JSON texts by hand, without
// building a JSON tree first. The parameters are references that live on across each co_await, so
// the caller has to keep them alive until the answer is there.
template <class T>
asio::awaitable<common::Result<Message>> MCPHandler::itemsList(const common::Context& ctx,
                                                               const Request& req,
                                                               const ListKind<T>& kind) {
  const std::string_view id = SessionIDFromContext(ctx);
  if (id.empty()) {
    logger_.Error(kind.noSessionID);
    co_return authorizationError(req, common::NewError("authorization required"), kind.context);
  }
  auto s = co_await session(ctx, id);
  if (!s) {
    logger_.Error(kind.sessionFailed, {logf::String("session_id", id), logf::Err(s.error())});
    co_return authorizationError(req, common::Errorf("session validation failed: {}", s.error()),
                                 kind.context);
  }
  // The registry as the endpoint read it for this request, when it did.
  const service::RegistryView* read = nullptr;
  const auto* bound = ctx.Value<MCPSessionKey>();
  const auto* user = common::auth::UserOf(ctx);
  // The view is reused only if it was read for this same user and for exactly this one list; for
  // "prompts" the flags compared are false, true, false, false. In every other case `read` stays
  // null and the query gets no view to work from.
  if (bound && bound->View && user &&
      bound->ViewFor == service::ListView(user->ID, kind.member == "tools",
                                          kind.member == "prompts", kind.member == "resources",
                                          kind.member == "resourceTemplates")) {
    read = bound->View.get();
  }
  // The outer parentheses are required: a call binds tighter than `.*`, so without them the member
  // pointer itself would be called.
  auto visible = co_await ((*userService_).*kind.visible)(ctx, read);
  // The cause goes to the log only. The client gets the kind's fixed text as an internal error
  // under its own request ID, inside a Result that counts as successful.
  if (!visible) {
    logger_.Error(kind.listFailed,
                  {logf::String("user_id", s->UserID), logf::Err(visible.error())});
    co_return Message(ErrorResponse(req.ID, kInternalError, std::string(kind.errorMessage)));
  }

  // {"<kind>":[...]}: the shared items' entries were encoded when their list was read.
  const auto& shared = *visible->Shared;
  // The punctuation around the member name takes 7 bytes, so 8 leaves one spare: "tools" gives 5 +
  // 8 = 13, and {"tools":[]} is 12 long. Each shared entry adds its length and one byte for a
  // comma, so entries of 100 and 50 bytes bring the sum to 13 + 101 + 51 = 165.
  std::size_t size = kind.member.size() + 8;
  // SharedKept holds positions in the shared list, so they have meaning only together with the
  // `Shared` of the same result.
  for (auto i : visible->SharedKept) size += shared.MCPEntries[i].size() + 1;
  // Room for the answer's other members too: the encoder writes them around this buffer.
  std::string result;
  // The user's own items are not encoded yet, so 256 bytes for each is an estimate. A longer item
  // only makes the string grow again; the text stays correct.
  result.reserve(size + visible->Own.size() * 256 + 256);
  result += "{\"";
  result += kind.member;
  result += "\":[";
  // One flag serves both loops, which puts a comma between the last shared entry and the first own
  // one, and none at the front when no shared entry was kept.
  bool first = true;
  for (auto i : visible->SharedKept) {
    if (!first) result += ',';
    first = false;
    result += shared.MCPEntries[i];
  }
  for (const auto& item : visible->Own) {
    if (!first) result += ',';
    first = false;
    model::AppendMCPEntry(item, result);
  }
  result += "]}";

  Response r;
  r.JSONRPC = "2.0";
  r.ID = req.ID;
  // The result is already JSON text and goes into RawResult as it is, so whatever was appended
  // above must form one complete JSON value.
  r.RawResult = std::move(result);
  co_return Message(std::move(r));
}

// The static kind is built on the first call and shared by later ones; its type argument selects
// the instance of itemsList.
asio::awaitable<common::Result<Message>> MCPHandler::toolsList(const common::Context& ctx,
                                                               const Request& req) {
  static const ListKind<model::Tool> kind{"tools",
                                          "method:tools/list",
                                          "Session ID not found in context for tools list",
                                          "Failed to get session for tools list",
                                          "Failed to get tools for user",
                                          "Failed to get tools",
                                          &service::ProxyService::VisibleTools};
  co_return co_await itemsList(ctx, req, kind);
}

asio::awaitable<common::Result<Message>> MCPHandler::promptsList(const common::Context& ctx,
                                                                 const Request& req) {
  static const ListKind<model::Prompt> kind{"prompts",
                                            "method:prompts/list",
                                            "Session ID not found in context for prompts list",
                                            "Failed to get session for prompts list",
                                            "Failed to get prompts for user",
                                            "Failed to get prompts",
                                            &service::ProxyService::VisiblePrompts};
  co_return co_await itemsList(ctx, req, kind);
}

asio::awaitable<common::Result<Message>> MCPHandler::resourcesList(const common::Context& ctx,
                                                                   const Request& req) {
  static const ListKind<model::Resource> kind{"resources",
                                              "method:resources/list",
                                              "Session ID not found in context for resources list",
                                              "Failed to get session for resources list",
                                              "Failed to get resources for user",
                                              "Failed to get resources",
                                              &service::ProxyService::VisibleResources};
  co_return co_await itemsList(ctx, req, kind);
}

asio::awaitable<common::Result<Message>> MCPHandler::resourceTemplatesList(
    const common::Context& ctx, const Request& req) {
  static const ListKind<model::ResourceTemplate> kind{
      "resourceTemplates",
      "method:resources/templates/list",
      "Session ID not found in context for resource templates list",
      "Failed to get session for resource templates list",
      "Failed to get resource templates for user",
      "Failed to get resource templates",
      &service::ProxyService::VisibleResourceTemplates};
  co_return co_await itemsList(ctx, req, kind);
}

// ---- Server resolution ----

namespace {

// The non-empty text member `key` of `params`; empty when missing or not a text.
std::string_view TextMember(const boost::json::object& params, std::string_view key) {
  // The returned view points into `params`, which must outlive it. An empty text and a missing
  // member look the same to the callers, and they treat both as absent.
  const auto* v = params.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// Scans in list order and returns the first match. Null means either that the view has no such
// list or that nothing in it matched. The pointer refers into the view's own vector, so callers
// copy the server name out before the view goes away.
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
  // This order is the reverse of the one for tools and resources: if a user's own prompt and a
  // shared one are both named "summarize", the user's decides the server.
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
  // A match may be a pattern test and not a key, so the list is walked instead of looked up. When
  // several templates accept, the earliest wins, which makes the order of the items significant.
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

}  // namespace

// A shared tool hides a user's own tool of the same name. The empty string stands for a missing
// name as well as for a tool that neither list has.
std::string MCPHandler::resolveToolServer(const boost::json::object& params,
                                          const service::RegistryView& view) const {
  auto name = TextMember(params, "name");
  if (name.empty()) return {};
  if (view.Tools) {
    if (const auto* t = view.Tools->Find(name)) return t->ServerName;
  }
  if (const auto* t =
          FindIn(view.UserTools, [&](const model::Tool& t) { return t.Name == name; })) {
    return t->ServerName;
  }
  return {};
}

std::string MCPHandler::resolvePromptServer(const boost::json::object& params,
                                            const service::RegistryView& view) const {
  auto name = TextMember(params, "name");
  if (name.empty()) {
    logger_.Warn("Missing or invalid prompt name in prompts/get request");
    return {};
  }
  return PromptServer(name, view);
}

std::string MCPHandler::resolveResourceServer(const boost::json::object& params,
                                              const service::RegistryView& view) const {
  auto uri = TextMember(params, "uri");
  if (uri.empty()) {
    logger_.Warn("Missing or invalid resource URI in resources/read request");
    return {};
  }
  if (auto server = ListedResourceServer(uri, view); !server.empty()) return server;
  // A URI no server lists goes to the first server with a template that produces it.
  return TemplateServer(view, [&](std::string_view uriTemplate) {
    return model::MatchesURITemplate(uriTemplate, uri);
  });
}

std::string MCPHandler::resolveCompletionServer(const boost::json::object& params,
                                                const service::RegistryView& view) const {
  const auto* ref = params.if_contains("ref");
  // A `ref` that is missing or not an object leaves `type` empty, so neither branch below is
  // entered and refObject is not dereferenced while null.
  const auto* refObject = ref ? ref->if_object() : nullptr;
  const std::string_view type = refObject ? TextMember(*refObject, "type") : std::string_view();
  if (type == "ref/prompt") {
    auto name = TextMember(*refObject, "name");
    if (!name.empty()) return PromptServer(name, view);
  } else if (type == "ref/resource") {
    // The reference names a template by its URI template, or a resource by its URI.
    auto uri = TextMember(*refObject, "uri");
    if (!uri.empty()) {
      // Templates are compared as plain text here, not expanded, because the reference carries the
      // template itself. Listed resources come second, the opposite of resolveResourceServer. A
      // well-formed reference that nothing owns returns empty from here without the warning below.
      auto server =
          TemplateServer(view, [&](std::string_view uriTemplate) { return uriTemplate == uri; });
      return server.empty() ? ListedResourceServer(uri, view) : server;
    }
  }
  logger_.Warn("Missing or invalid reference in completion/complete request");
  return {};
}

// Picks the resolver by method and works on a view already read, so it does no I/O. Subscriptions
// carry a `uri` just as reads do and share their resolver. Missing or non-object params and other
// methods give an empty name.
std::string MCPHandler::resolveServerName(const Request& req,
                                          const service::RegistryView& view) const {
  if (!req.Params || !req.Params->is_object()) return {};
  const auto& params = req.Params->as_object();
  if (req.Method == "tools/call") return resolveToolServer(params, view);
  if (req.Method == "prompts/get") return resolvePromptServer(params, view);
  if (req.Method == "resources/read" || IsSubscription(req.Method)) {
    return resolveResourceServer(params, view);
  }
  if (req.Method == "completion/complete") return resolveCompletionServer(params, view);
  return {};
}

bool IsSubscription(std::string_view method) {
  return method == "resources/subscribe" || method == "resources/unsubscribe";
}

// Names the registry parts a call needs. The flags have to cover each list that resolveServerName
// looks in for the same method; a list left out here could not yield an owner there.
// "completion/complete", for example, asks for prompts, resources and templates but not for tools.
service::ViewRequest CallView(std::string_view method, std::string_view userID) {
  service::ViewRequest want;
  want.Servers = true;
  want.Preferences = true;
  want.UserID = std::string(userID);
  // Shared and user lists are requested together, since the resolvers search both.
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

// Reads the registry for the session's user and resolves against that. The view lives in this
// coroutine's frame, and the name is returned as a string of its own, so it outlasts the view.
asio::awaitable<std::string> MCPHandler::resolveServerName(const common::Context& ctx,
                                                           const Request& req,
                                                           const model::Session& session) {
  auto view = co_await registry(ctx, CallView(req.Method, session.UserID));
  co_return resolveServerName(req, view);
}

}  // namespace quorvex::proxy::handler
