// Item discovery: asking upstream MCP servers for their tools, prompts, resources and resource
// templates with the MCP list methods, and the rule that decides which shared items a user may
// see.
//
// Shared discovery asks without any user secrets and fills the shared lists of the registry
// cache; per-user discovery asks one server with one user's secrets injected and fills that
// user's own lists. Every list request opens a fresh upstream session first and ends it once the
// answer is read. Servers are asked one after the other, nothing is retried, and `ItemManager`
// keeps no state of its own, so it may be used from several tasks at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/client.hpp"
#include "common/logger/logger.hpp"
#include "common/protocol/jsonrpc.hpp"
#include "common/vault/client.hpp"
#include "common/vault/secret_template.hpp"
#include "common/vault/vault_config.hpp"
#include "proxy/model/items.hpp"
#include "proxy/model/server.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/registry/server_access.hpp"
#include "proxy/service/upstream/mcp_client.hpp"

namespace quorvex::proxy::service {

// The item kinds, as named in log lines and by the callers of per-user discovery.
inline constexpr std::string_view kKindTools = "tools";
inline constexpr std::string_view kKindPrompts = "prompts";
inline constexpr std::string_view kKindResources = "resources";
inline constexpr std::string_view kKindResourceTemplates = "resource templates";

// One row of the item kinds: method, conversion and the cache operations that store the result.
template <class T>
struct ItemKind;

class ItemManager {
 public:
  // Without `mcp`, a client of its own.
  ItemManager(std::shared_ptr<CacheManager> cache, common::logger::Logger logger,
              std::shared_ptr<upstream::MCPClient> mcp = nullptr);

  // The upstream MCP client of the process (the one forwarding uses too).
  const std::shared_ptr<upstream::MCPClient>& MCP() const { return mcp_; }

  // Shared discovery of one kind. With a server: asks that server and merges what it lists into
  // the shared list under its name (an empty merge when it is unavailable or needs secrets for
  // discovery). Without: asks every cached server and replaces the shared list with what they
  // listed. A server that cannot be listed (no answer, a failed status, an answer that cannot be
  // read) is logged and keeps the items cached for it: a failure is not an empty list. Only the
  // cache write's error is returned.
  asio::awaitable<common::Error> RefreshTools(
      const common::Context& ctx, std::optional<model::ServerStartedEvent> server = std::nullopt);
  asio::awaitable<common::Error> RefreshPrompts(
      const common::Context& ctx, std::optional<model::ServerStartedEvent> server = std::nullopt);
  asio::awaitable<common::Error> RefreshResources(
      const common::Context& ctx, std::optional<model::ServerStartedEvent> server = std::nullopt);
  // A server without resource templates (one that answers the list method with an error, as a
  // server without resources does) lists none.
  asio::awaitable<common::Error> RefreshResourceTemplates(
      const common::Context& ctx, std::optional<model::ServerStartedEvent> server = std::nullopt);

  // Lists one kind ("tools", "prompts", "resources" or "resource templates") of `server` with the
  // user's secrets and stores the items as the user's own. With a template, the user's secrets are
  // read from Vault after a login with the bearer token of `ctx`, on a client that shares the
  // connections and the TLS context of `vault` (the process-wide client); without one, the server
  // is asked as it is.
  asio::awaitable<common::Error> DiscoverUserSpecificItems(
      const common::Context& ctx, std::string_view itemType, std::string_view userID,
      const model::ServerStartedEvent& server,
      const std::optional<common::vault::SecretTemplate>& secretTemplate,
      const std::shared_ptr<common::vault::Client>& vault);

  // Sends one list request (`method`, empty params) to `url` in a fresh upstream session, with
  // the secrets injected when both a template and secret data are given, and returns the
  // JSON-RPC answer. A 200 answer counts as an event stream by its content, not its header, and
  // is then reduced to its first data line.
  asio::awaitable<common::Result<common::protocol::Response>> sendMCPListRequest(
      const common::Context& ctx, std::string url, std::string_view method,
      const model::ServerStartedEvent& server, const common::vault::SecretTemplate* secretTemplate,
      const boost::json::object* secrets);

 private:
  template <class T>
  asio::awaitable<common::Error> refreshItems(const common::Context& ctx, const ItemKind<T>& kind,
                                              std::optional<model::ServerStartedEvent> server);
  template <class T>
  asio::awaitable<common::Error> discoverUserItems(
      const common::Context& ctx, const ItemKind<T>& kind, std::string_view userID,
      const model::ServerStartedEvent& server,
      const std::optional<common::vault::SecretTemplate>& secretTemplate,
      const std::shared_ptr<common::vault::Client>& vault);

  std::shared_ptr<CacheManager> cache_;
  common::logger::Logger logger_;
  // The upstream client of every list request and its session opening (30-second limit).
  std::shared_ptr<upstream::MCPClient> mcp_;
};

// Where a server's items are listed: its first endpoint URL, with "/mcp" appended unless it
// already ends so (one trailing "/" dropped first). nullopt for a server without endpoints.
std::optional<std::string> DiscoveryURL(const model::ServerStartedEvent& server);

// The items of a list answer's `result`, each with `Namespace` and `ServerName` set to
// `serverName`, in upstream order. An absent result (an error answer has none) is an empty list.
common::Result<std::vector<model::Tool>> convertToolsResult(
    const std::optional<boost::json::value>& result, std::string_view serverName);
common::Result<std::vector<model::Prompt>> convertPromptsResult(
    const std::optional<boost::json::value>& result, std::string_view serverName);
// A resource's MIME type comes from the MCP member "mimeType".
common::Result<std::vector<model::Resource>> convertResourcesResult(
    const std::optional<boost::json::value>& result, std::string_view serverName);
// The members of a resource template are read by their MCP names ("uriTemplate", "mimeType", ...)
// from "resourceTemplates".
common::Result<std::vector<model::ResourceTemplate>> convertResourceTemplatesResult(
    const std::optional<boost::json::value>& result, std::string_view serverName);

// The data of the first "data:" line of an event-stream body (further data lines of the same
// event are not joined), or "no data field found in SSE response".
common::Result<std::string> parseSSEResponse(std::string_view body);

// The shared items a user may see, in their order: an item is kept when its server (by the name
// `serverNameOf` gives) passes `SharedItemsVisible` (server_access.hpp). Instantiated for `Tool`,
// `Prompt` and `Resource`. The cache reads run on a context of their own.
template <class T>
asio::awaitable<std::vector<T>> filterItems(
    CacheManager& cache, const std::vector<T>& items, const std::vector<std::string>& userGroups,
    const std::function<std::string(const T&)>& serverNameOf, std::string_view userID);

extern template asio::awaitable<std::vector<model::Tool>> filterItems(
    CacheManager&, const std::vector<model::Tool>&, const std::vector<std::string>&,
    const std::function<std::string(const model::Tool&)>&, std::string_view);
extern template asio::awaitable<std::vector<model::Prompt>> filterItems(
    CacheManager&, const std::vector<model::Prompt>&, const std::vector<std::string>&,
    const std::function<std::string(const model::Prompt&)>&, std::string_view);
extern template asio::awaitable<std::vector<model::Resource>> filterItems(
    CacheManager&, const std::vector<model::Resource>&, const std::vector<std::string>&,
    const std::function<std::string(const model::Resource&)>&, std::string_view);

}  // namespace quorvex::proxy::service
