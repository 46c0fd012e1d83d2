// The caller's own view of the registry: the profile, the items the caller may see and the
// servers the caller may use. The caller is read from the context; nothing is kept between calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/vault/client.hpp"
#include "proxy/model/items.hpp"
#include "proxy/model/server.hpp"
#include "proxy/model/user_profile.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/registry/registry_view.hpp"

namespace quorvex::proxy::service {

class UserView {
 public:
  // `vaultClient` is the process-wide client (only the source of the caller's logins; may be
  // null, and then the servers answer fails).
  UserView(std::shared_ptr<CacheManager> cache, common::logger::Logger logger,
           std::shared_ptr<common::vault::Client> vaultClient);

  asio::awaitable<common::Result<model::UserProfile>> UserProfile(const common::Context& ctx);
  // The items the caller may see, for the MCP list answers: positions in the shared snapshot
  // and the caller's own items, without copying the shared records. A registry read that failed
  // is an error, not an empty list. `read` is the registry as already read for this request
  // (`ListView` of the caller), or null to read it here.
  asio::awaitable<common::Result<VisibleItems<model::Tool>>> VisibleTools(
      const common::Context& ctx, const RegistryView* read = nullptr);
  asio::awaitable<common::Result<VisibleItems<model::Prompt>>> VisiblePrompts(
      const common::Context& ctx, const RegistryView* read = nullptr);
  asio::awaitable<common::Result<VisibleItems<model::Resource>>> VisibleResources(
      const common::Context& ctx, const RegistryView* read = nullptr);
  asio::awaitable<common::Result<VisibleItems<model::ResourceTemplate>>> VisibleResourceTemplates(
      const common::Context& ctx, const RegistryView* read = nullptr);

  // The same as records, for the REST answers. Resource templates have none: a template is
  // only of use to an MCP client, which expands it and reads the resource over MCP.
  asio::awaitable<common::Result<model::ToolsListResponse>> UserTools(const common::Context& ctx);
  asio::awaitable<common::Result<model::PromptsListResponse>> UserPrompts(
      const common::Context& ctx);
  asio::awaitable<common::Result<model::ResourcesListResponse>> UserResources(
      const common::Context& ctx);
  // The servers the caller may use, each with the caller's switch and whether the caller's
  // stored secrets complete what the server needs (read from Vault with the caller's login).
  asio::awaitable<common::Result<std::vector<model::ServerStartedEvent>>> UserServers(
      const common::Context& ctx);

 private:
  std::shared_ptr<CacheManager> cache_;
  common::logger::Logger logger_;
  std::shared_ptr<common::vault::Client> vaultClient_;
};

}  // namespace quorvex::proxy::service
