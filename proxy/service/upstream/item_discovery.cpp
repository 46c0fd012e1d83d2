/*
 * Lists tools, prompts, resources and resource templates on upstream MCP servers, writes them to
 * the registry cache, and filters shared items for a user. A constant row per item kind names the
 * list method, the converter and the cache operations, so one template does the shared refresh and
 * another the per-user listing. Both go through `sendMCPListRequest`, which opens a session, posts
 * the list call and unwraps an event-stream answer; the row's converter then stamps the server's
 * name on the items. The shared refresh later relies on that stamp to find the cached items of a
 * server that failed. The per-user path returns its errors, while the shared path logs a server's
 * failure and goes on.
 */
#include "proxy/service/upstream/item_discovery.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

#include "common/json/decode.hpp"
#include "common/json/json.hpp"
#include "common/telemetry/http_tracing.hpp"
#include "common/utils/strings.hpp"
#include "common/vault/client.hpp"
#include "proxy/service/upstream/mcp_client.hpp"
#include "proxy/service/upstream/user_vault.hpp"

namespace quorvex::proxy::service {

namespace json = boost::json;
namespace logf = common::logger;
using common::Context;
using common::Error;
using common::Errorf;
using common::Result;

// The cache operations are pointers to `CacheManager` members, called as
// `((*cache_).*kind.merge)(...)`, so a row holds no cache itself. Coroutines take the row by
// reference and use it after suspending, so a row has to outlive them; the namespace-scope
// constants below do.
template <class T>
struct ItemKind {
  std::string_view text;    // "tools", ...: the kind in log lines and per-user requests
  std::string_view method;  // the MCP list method
  // Also receives an absent result. An error from it makes the shared refresh treat the server as
  // failed, whereas an empty list counts as a valid answer.
  Result<std::vector<T>> (*convert)(const std::optional<json::value>&, std::string_view);
  // Shared list, one server: drops the server's items and adds the new ones.
  asio::awaitable<Error> (CacheManager::*merge)(const Context&, std::string_view,
                                                const std::vector<T>&);
  // Shared list, all servers: replaces it.
  asio::awaitable<Error> (CacheManager::*replace)(const Context&, const std::vector<T>&);
  // The user's own list.
  asio::awaitable<Error> (CacheManager::*storeForUser)(const Context&, std::string_view,
                                                       const std::vector<T>&);
  // The shared list as cached.
  asio::awaitable<std::optional<std::vector<T>>> (CacheManager::*cached)(const Context&);
};

namespace {

// The values are matched to the members by position. `merge` and `storeForUser` have the same
// signature, so swapping those two would still compile and would write one user's items into the
// shared list.
const ItemKind<model::Tool> kTools{kKindTools,
                                   "tools/list",
                                   &convertToolsResult,
                                   &CacheManager::MergeAndCacheTools,
                                   &CacheManager::CacheToolList,
                                   &CacheManager::CacheUserTools,
                                   &CacheManager::Tools};
const ItemKind<model::Prompt> kPrompts{kKindPrompts,
                                       "prompts/list",
                                       &convertPromptsResult,
                                       &CacheManager::MergeAndCachePrompts,
                                       &CacheManager::CachePromptList,
                                       &CacheManager::CacheUserPrompts,
                                       &CacheManager::Prompts};
const ItemKind<model::Resource> kResources{kKindResources,
                                           "resources/list",
                                           &convertResourcesResult,
                                           &CacheManager::MergeAndCacheResources,
                                           &CacheManager::CacheResourceList,
                                           &CacheManager::CacheUserResources,
                                           &CacheManager::Resources};
// This row's converter does not go through `ConvertList`, because it reads the upstream entries
// member by member.
const ItemKind<model::ResourceTemplate> kResourceTemplates{
    kKindResourceTemplates,
    "resources/templates/list",
    &convertResourceTemplatesResult,
    &CacheManager::MergeAndCacheResourceTemplates,
    &CacheManager::CacheResourceTemplateList,
    &CacheManager::CacheUserResourceTemplates,
    &CacheManager::ResourceTemplates};

// Judged by the content alone: upstream servers do not label their answers reliably.
bool LooksLikeEventStream(std::string_view body) {
  // A JSON answer cannot be mistaken for a stream here: it cannot start with `event:`, and a line
  // break inside a JSON string is escaped, so a raw line starting with `data:` does not occur in
  // it.
  return (body.size() > 5 && body.starts_with("event:")) ||
         body.find("\ndata:") != std::string_view::npos;
}

// `member` points at the one list of `ListRecord` that is wanted, which lets record types with
// differently named lists share this code; `T` is deduced from it.
template <class T, class ListRecord>
Result<std::vector<T>> ConvertList(const std::optional<json::value>& result,
                                   std::string_view serverName, std::string_view kind,
                                   std::optional<std::vector<T>> ListRecord::*member) {
  // A server that answers with a JSON-RPC error therefore counts as listed with no items, and a
  // refresh drops what was cached for it, unlike after a failed request.
  if (!result) return std::vector<T>{};
  ListRecord list;
  if (auto err = model::FromJson(*result, list)) {
    return Errorf("failed to parse {} result: {}", kind, err);
  }
  // The record is a local, so its list is moved out rather than copied; a list that was not set
  // becomes an empty vector.
  std::vector<T> items = std::move(list.*member).value_or(std::vector<T>{});
  // Both names are overwritten whatever the upstream sent, so a server cannot list items under
  // another server's name.
  for (auto& item : items) {
    item.Namespace = std::string(serverName);
    item.ServerName = std::string(serverName);
  }
  return items;
}

}  // namespace

// The fallback client is given `logger_`, not `logger`, because the parameter has been moved from
// by then. This needs `logger_` to stay declared before `mcp_` in the class, since members are
// initialised in declaration order.
ItemManager::ItemManager(std::shared_ptr<CacheManager> cache, common::logger::Logger logger,
                         std::shared_ptr<upstream::MCPClient> mcp)
    : cache_(std::move(cache)),
      logger_(std::move(logger)),
      mcp_(mcp ? std::move(mcp) : upstream::NewMCPClient(logger_)) {}

std::optional<std::string> DiscoveryURL(const model::ServerStartedEvent& server) {
  if (server.EndpointURLs.empty()) return std::nullopt;
  std::string url = server.EndpointURLs.front();
  if (url.ends_with("/mcp")) return url;
  if (url.ends_with('/')) url.pop_back();
  return url + "/mcp";
}

Result<std::vector<model::Tool>> convertToolsResult(const std::optional<json::value>& result,
                                                    std::string_view serverName) {
  return ConvertList(result, serverName, kKindTools, &model::ToolsListResponse::Tools);
}

Result<std::vector<model::Prompt>> convertPromptsResult(const std::optional<json::value>& result,
                                                        std::string_view serverName) {
  return ConvertList(result, serverName, kKindPrompts, &model::PromptsListResponse::Prompts);
}

Result<std::vector<model::Resource>> convertResourcesResult(
    const std::optional<json::value>& result, std::string_view serverName) {
  auto items =
      ConvertList(result, serverName, kKindResources, &model::ResourcesListResponse::Resources);
  // This return also protects the lookup below: with at least one item, `result` is present and
  // its "resources" array exists, so neither the dereference nor `at` can fail.
  if (!items || items->empty()) return items;
  // The list record reads its own key "mime_type"; MCP names the member "mimeType". The list
  // was read without error, so it is an object whose "resources" member is an array of objects.
  const auto& upstream = result->get_object().at("resources").get_array();
  // The index pairs an item with its raw entry, which holds because the list reader yields one
  // item per entry in upstream order.
  for (std::size_t i = 0; i < items->size(); ++i) {
    // Starts empty for each entry, and its value replaces whatever the list record read under its
    // own key.
    std::string mime;
    common::json::ObjectReader r(upstream[i], "Resource");
    r.String("mimeType", mime);
    if (auto err = r.error()) return Errorf("failed to parse resources result: {}", err);
    (*items)[i].MimeType = std::move(mime);
  }
  return items;
}

Result<std::vector<model::ResourceTemplate>> convertResourceTemplatesResult(
    const std::optional<json::value>& result, std::string_view serverName) {
  std::vector<model::ResourceTemplate> items;
  if (!result) return items;
  // The cached record names its members its own way; upstream entries carry MCP's names.
  auto readEntry = [](const json::value& v, model::ResourceTemplate& t) {
    common::json::ObjectReader r(v, "ResourceTemplate");
    r.String("uriTemplate", t.URITemplate);
    r.String("name", t.Name);
    r.String("title", t.Title);
    r.String("description", t.Description);
    r.String("mimeType", t.MimeType);
    r.Any("annotations", t.Annotations);
    return r.error();
  };
  common::json::ObjectReader list(*result, "ResourceTemplatesListResponse");
  list.Member("resourceTemplates", [&](const json::value& v) {
    return common::json::ReadArray(v, "ResourceTemplate", items, readEntry);
  });
  // The one check for the whole read: a bad entry's error has to arrive here through the return
  // values of `readEntry` and of the callback. No partly read list is returned.
  if (auto err = list.error()) return Errorf("failed to parse resource templates result: {}", err);
  for (auto& t : items) {
    t.Namespace = std::string(serverName);
    t.ServerName = std::string(serverName);
  }
  return items;
}

Result<std::string> parseSSEResponse(std::string_view body) {
  // For "event: message\ndata: {"id":1}\n\n" the first round skips the event line and the second
  // returns {"id":1}; the rest of the body is not looked at.
  while (!body.empty()) {
    auto nl = body.find('\n');
    auto line = common::utils::TrimSpace(body.substr(0, nl));
    // On a last line without a line break, `substr(0, npos)` above took all that was left, so the
    // rest becomes empty and the loop ends.
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.starts_with("data:")) return std::string(common::utils::TrimSpace(line.substr(5)));
  }
  return common::NewError("no data field found in SSE response");
}

// Being a coroutine, it keeps its own copy of `url`, but `method`, `server`, the template and the
// secrets are views, references or pointers that the caller must keep alive until the answer is
// back.
asio::awaitable<Result<common::protocol::Response>> ItemManager::sendMCPListRequest(
    const Context& ctx, std::string url, std::string_view method,
    const model::ServerStartedEvent& server, const common::vault::SecretTemplate* secretTemplate,
    const json::object* secrets) {
  common::protocol::Request rpc;
  rpc.JSONRPC = "2.0";
  rpc.ID = json::value(common::protocol::NewID());
  rpc.Method = std::string(method);
  rpc.Params = json::value(json::object{});

  // Built before the session is opened, so an unusable URL fails without contacting the upstream.
  auto made = upstream::NewMCPRequest(method, url, common::protocol::Marshal(rpc));
  if (!made) co_return made.error();
  common::http::ClientRequest req = std::move(*made);
  // The client spans of the upstream calls name the list method and the server.
  auto traced =
      common::telemetry::WithMCPAttributes(ctx, {.Method = method, .Server = server.Name});
  // The secrets go to the handshake as well as to the list request below, because an upstream that
  // wants a login may refuse either one without it. The handle stays in this frame until the
  // function returns, which keeps the session open while the answer is read.
  auto session = co_await mcp_->OpenSession(traced, url, secretTemplate, secrets);
  if (!session) {
    co_return Errorf("failed to initialize MCP session with secrets: {}", session.error());
  }
  // The session ends (off this path) when the handle goes, once the answer is read.
  req.Header.Set("Mcp-Session-Id", (*session)->ID());
  // Both must be given; with one missing the request goes out as it is, without an error.
  // Injection can change the URL as well as the headers, so it has to come before the request is
  // moved into `Send`.
  if (secretTemplate && secrets) {
    if (auto err = upstream::InjectSecretsIntoRequest(req, *secretTemplate, *secrets)) {
      co_return Errorf("failed to inject secrets into {} request: {}", method, err);
    }
  }

  auto answer = co_await mcp_->Send(traced, std::move(req));
  if (!answer) co_return Errorf("failed to send {} request: {}", method, answer.error());
  // The streamed answer closes its body when it goes, on every way out.
  auto body = co_await upstream::ReadBody(**answer);
  if (!body) co_return Errorf("failed to read {} response: {}", method, body.error());
  // The status is judged after the body has been read, because the text of a failed answer goes
  // into the log line and the returned error.
  const int status = (*answer)->StatusCode();

  // Other success codes, such as 202 or 204, count as failures too: a list answer has to carry a
  // body.
  if (status != 200) {
    logger_.Debug("List request failed",
                  {logf::String("server", server.Name), logf::Int("status", status),
                   logf::BoundedString("response", *body, 1024)});
    // The text of the answer is the upstream's: as much of it as a log field takes.
    co_return Errorf("{} request failed with status {}: {}", method, status,
                     std::get<std::string>(logf::BoundedString("", *body, 1024).value));
  }

  // A copy, since the full body is still needed for the log line when no data line is found in it.
  std::string data = *body;
  if (LooksLikeEventStream(*body)) {
    auto extracted = parseSSEResponse(*body);
    if (!extracted) {
      logger_.Warn("Failed to parse SSE response",
                   {logf::String("server", server.Name), logf::String("method", method),
                    logf::BoundedString("response", *body, 1024), logf::Err(extracted.error())});
      co_return Errorf("failed to parse SSE {} response: {}", method, extracted.error());
    }
    data = std::move(*extracted);
  }
  auto response = common::protocol::ParseResponse(data);
  if (!response) {
    logger_.Warn("Failed to parse JSON response",
                 {logf::String("server", server.Name), logf::String("method", method),
                  logf::BoundedString("json_data", data, 1024)});
    co_return Errorf("failed to parse {} response: {}", method, response.error());
  }
  co_return std::move(*response);
}

// Asks the chosen servers one by one, gathers their items in `collected`, and writes to the cache
// once at the end: a merge for a single server, a replacement for all of them. Until that write
// the cached list is untouched.
template <class T>
asio::awaitable<Error> ItemManager::refreshItems(const Context& ctx, const ItemKind<T>& kind,
                                                 std::optional<model::ServerStartedEvent> server) {
  std::vector<model::ServerStartedEvent> servers;
  if (server) {
    // Copied rather than moved, because the server's name is needed again after the loop.
    servers.push_back(*server);
  } else {
    servers = co_await cache_->ServerList(ctx);
  }

  const std::string getFailed = fmt::format("failed to get {} from server", kind.text);
  const std::string convertFailed = fmt::format("failed to convert {} from server", kind.text);
  std::vector<T> collected;
  // Servers that could not be listed (no answer, a failed status, an unreadable answer): a
  // failure is not an empty list, so what is cached for them stays.
  std::set<std::string, std::less<>> failed;
  for (const auto& s : servers) {
    // A skipped server is not put into `failed`, so its items leave the shared list: by an empty
    // merge when it was asked for alone, or by being absent from the replacement. The same holds
    // for a server without an endpoint.
    if (!s.IsAvailable || s.SecretsRequiredFor == "discovery") continue;
    auto url = DiscoveryURL(s);
    if (!url) continue;
    // No template and no secrets: what lands in the shared list must not depend on one user's
    // login.
    auto response = co_await sendMCPListRequest(ctx, *url, kind.method, s, nullptr, nullptr);
    // A refresh cut by the stop ends quietly, and stores nothing half done.
    if (auto stopped = ctx.Err()) co_return stopped;
    // The stop check above has to come before this one, or a request cut short by the stop would
    // be logged as the server's own failure and the loop would go on to the next server.
    if (!response) {
      logger_.Warn(getFailed, {logf::String("server", s.Name), logf::Err(response.error())});
      failed.insert(s.Name);
      continue;
    }
    auto items = kind.convert(response->Result, s.Name);
    if (!items) {
      logger_.Warn(convertFailed, {logf::String("server", s.Name), logf::Err(items.error())});
      failed.insert(s.Name);
      continue;
    }
    // Keeps the order of the servers and, within a server, the upstream's order.
    collected.insert(collected.end(), std::make_move_iterator(items->begin()),
                     std::make_move_iterator(items->end()));
  }

  if (server) {
    // An empty error means success to the caller, so a failed server is reported in the log alone,
    // and skipping the merge leaves its cached items in place.
    if (failed.contains(server->Name)) co_return Error();
    co_return co_await ((*cache_).*kind.merge)(ctx, server->Name, collected);
  }
  // With servers A and B where B failed, `collected` holds A's new items and the cache holds old
  // items of both; B's old ones are carried over and A's are not. Without this step the
  // replacement below would erase B's items.
  if (!failed.empty()) {
    for (auto& item : (co_await ((*cache_).*kind.cached)(ctx)).value_or(std::vector<T>{})) {
      if (failed.contains(item.ServerName)) collected.push_back(std::move(item));
    }
  }
  // Replacing, not merging, also removes the items of servers that are no longer in the server
  // list.
  co_return co_await ((*cache_).*kind.replace)(ctx, collected);
}

asio::awaitable<Error> ItemManager::RefreshTools(const Context& ctx,
                                                 std::optional<model::ServerStartedEvent> server) {
  co_return co_await refreshItems(ctx, kTools, std::move(server));
}

asio::awaitable<Error> ItemManager::RefreshPrompts(
    const Context& ctx, std::optional<model::ServerStartedEvent> server) {
  co_return co_await refreshItems(ctx, kPrompts, std::move(server));
}

asio::awaitable<Error> ItemManager::RefreshResources(
    const Context& ctx, std::optional<model::ServerStartedEvent> server) {
  co_return co_await refreshItems(ctx, kResources, std::move(server));
}

asio::awaitable<Error> ItemManager::RefreshResourceTemplates(
    const Context& ctx, std::optional<model::ServerStartedEvent> server) {
  co_return co_await refreshItems(ctx, kResourceTemplates, std::move(server));
}

// Each failure is returned before the store call, so the user's cached list changes only after a
// complete and readable answer. The store call names the user but not the server, which is known
// there just from the stamp on the items.
template <class T>
asio::awaitable<Error> ItemManager::discoverUserItems(
    const Context& ctx, const ItemKind<T>& kind, std::string_view userID,
    const model::ServerStartedEvent& server,
    const std::optional<common::vault::SecretTemplate>& secretTemplate,
    const std::shared_ptr<common::vault::Client>& vault) {
  // Declared outside the branch because the request below is given a pointer into it and uses that
  // across suspensions.
  std::optional<common::vault::SecretData> secrets;
  // Without a template there is no login, and `vault` is not used at all.
  if (secretTemplate) {
    // The user's own login, over the process-wide client's connections and TLS context.
    auto login = co_await upstream::LoginOverShared(ctx, vault, nullptr);
    if (!login) co_return login.error();
    auto data = co_await upstream::ReadServerSecrets(ctx, *login, server.ID);
    if (!data) co_return Errorf("failed to get user secrets: {}", data.error());
    secrets = std::move(*data);
  }

  // Callers check for an endpoint first; a server without one is refused rather than indexed.
  auto url = DiscoveryURL(server);
  if (!url) co_return Errorf("no endpoint URL for server {}", server.Name);
  // The two pointers are both set or both null here, as a template without readable secrets has
  // already returned. The request is therefore either fully injected or sent plain.
  auto response = co_await sendMCPListRequest(ctx, *url, kind.method, server,
                                              secretTemplate ? &*secretTemplate : nullptr,
                                              secrets ? &secrets->Data : nullptr);
  if (!response) co_return response.error();
  auto items = kind.convert(response->Result, server.Name);
  if (!items) co_return items.error();
  // Reached with an empty list too, so a server that now lists nothing is also passed on to the
  // cache.
  co_return co_await ((*cache_).*kind.storeForUser)(ctx, userID, *items);
}

// Turns the kind given as text into a typed row; the branches differ in their item type, so the
// rows cannot share a lookup table. The text must match exactly, including the space in "resource
// templates".
asio::awaitable<Error> ItemManager::DiscoverUserSpecificItems(
    const Context& ctx, std::string_view itemType, std::string_view userID,
    const model::ServerStartedEvent& server,
    const std::optional<common::vault::SecretTemplate>& secretTemplate,
    const std::shared_ptr<common::vault::Client>& vault) {
  if (itemType == kKindTools) {
    co_return co_await discoverUserItems(ctx, kTools, userID, server, secretTemplate, vault);
  }
  if (itemType == kKindPrompts) {
    co_return co_await discoverUserItems(ctx, kPrompts, userID, server, secretTemplate, vault);
  }
  if (itemType == kKindResources) {
    co_return co_await discoverUserItems(ctx, kResources, userID, server, secretTemplate, vault);
  }
  if (itemType == kKindResourceTemplates) {
    co_return co_await discoverUserItems(ctx, kResourceTemplates, userID, server, secretTemplate,
                                         vault);
  }
  // Reached before any login or request, so an unknown kind costs nothing.
  co_return Errorf("unknown item type: {}", itemType);
}

template <class T>
asio::awaitable<std::vector<T>> filterItems(
    CacheManager& cache, const std::vector<T>& items, const std::vector<std::string>& userGroups,
    const std::function<std::string(const T&)>& serverNameOf, std::string_view userID) {
  std::vector<T> kept;
  // A user without groups sees no shared items, and this is decided without reading the cache.
  if (items.empty() || userGroups.empty()) co_return kept;
  // Not tied to the caller's request: these are short cache reads.
  const Context ctx = Context::Background();
  // One verdict per server for this call: items of one server share it.
  std::map<std::string, bool, std::less<>> visible;
  for (const auto& item : items) {
    std::string name = serverNameOf(item);
    auto it = visible.find(name);
    // The cache is asked at the first item of a server: fifty tools from two servers take two
    // server lookups, not fifty. It also means one server's items are shown or hidden together
    // within a call.
    if (it == visible.end()) {
      auto server = co_await cache.Server(ctx, name);
      // The switch is read only for a server that could be shown.
      const bool enabled =
          server && server->IsAvailable && co_await cache.IsServerEnabled(ctx, userID, server->ID);
      // A server missing from the cache is passed as null. `enabled` is false for it and for an
      // unavailable server, as the switch was not read for either.
      const bool show = SharedItemsVisible(server ? &*server : nullptr, enabled, userGroups);
      // The name is moved only now, after its last use as a lookup key; `it` then points at the
      // new entry for the test below.
      it = visible.emplace(std::move(name), show).first;
    }
    if (it->second) kept.push_back(item);
  }
  co_return kept;
}

// The template's body is in this source file, so other sources can link only the types
// instantiated here. A further item type needs a line here and its `extern template` twin in the
// header.
template asio::awaitable<std::vector<model::Tool>> filterItems(
    CacheManager&, const std::vector<model::Tool>&, const std::vector<std::string>&,
    const std::function<std::string(const model::Tool&)>&, std::string_view);
template asio::awaitable<std::vector<model::Prompt>> filterItems(
    CacheManager&, const std::vector<model::Prompt>&, const std::vector<std::string>&,
    const std::function<std::string(const model::Prompt&)>&, std::string_view);
template asio::awaitable<std::vector<model::Resource>> filterItems(
    CacheManager&, const std::vector<model::Resource>&, const std::vector<std::string>&,
    const std::function<std::string(const model::Resource&)>&, std::string_view);

}  // namespace quorvex::proxy::service
