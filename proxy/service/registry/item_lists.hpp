// The registry's item lists in Redis: the shared lists of tools, prompts, resources and resource
// templates (each with its version key, see cache_store.hpp) and every user's own lists. Reads
// never fail (see cache.hpp); a read-modify-write of a list is a watched transaction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"
#include "proxy/model/items.hpp"

namespace quorvex::proxy::service {

namespace asio = boost::asio;

class ItemLists {
 public:
  ItemLists(std::shared_ptr<common::redis::Client> redis, common::logger::Logger logger);

  // ---- Shared lists ----

  // The cached lists; nullopt when not found (or unreadable).
  asio::awaitable<std::optional<std::vector<model::Tool>>> Tools(const common::Context& ctx);
  asio::awaitable<std::optional<std::vector<model::Prompt>>> Prompts(const common::Context& ctx);
  asio::awaitable<std::optional<std::vector<model::Resource>>> Resources(
      const common::Context& ctx);
  asio::awaitable<std::optional<std::vector<model::ResourceTemplate>>> ResourceTemplates(
      const common::Context& ctx);
  // Full replacement; the tool list also writes "proxy:tool:<name>" for every tool.
  asio::awaitable<common::Error> CacheToolList(const common::Context& ctx,
                                               const std::vector<model::Tool>& tools);
  asio::awaitable<common::Error> CachePromptList(const common::Context& ctx,
                                                 const std::vector<model::Prompt>& prompts);
  asio::awaitable<common::Error> CacheResourceList(const common::Context& ctx,
                                                   const std::vector<model::Resource>& resources);
  asio::awaitable<common::Error> CacheResourceTemplateList(
      const common::Context& ctx, const std::vector<model::ResourceTemplate>& templates);
  // Drops every cached item of `serverName` and adds `items` (later duplicates win). An entry's
  // identity is its name (URI, URI template) and server.
  asio::awaitable<common::Error> MergeAndCacheTools(const common::Context& ctx,
                                                    std::string_view serverName,
                                                    const std::vector<model::Tool>& items);
  asio::awaitable<common::Error> MergeAndCachePrompts(const common::Context& ctx,
                                                      std::string_view serverName,
                                                      const std::vector<model::Prompt>& items);
  asio::awaitable<common::Error> MergeAndCacheResources(const common::Context& ctx,
                                                        std::string_view serverName,
                                                        const std::vector<model::Resource>& items);
  asio::awaitable<common::Error> MergeAndCacheResourceTemplates(
      const common::Context& ctx, std::string_view serverName,
      const std::vector<model::ResourceTemplate>& items);

  // ---- A user's own lists ----

  asio::awaitable<std::optional<std::vector<model::Tool>>> UserTools(const common::Context& ctx,
                                                                     std::string_view userID);
  asio::awaitable<std::optional<std::vector<model::Prompt>>> UserPrompts(const common::Context& ctx,
                                                                         std::string_view userID);
  asio::awaitable<std::optional<std::vector<model::Resource>>> UserResources(
      const common::Context& ctx, std::string_view userID);
  asio::awaitable<std::optional<std::vector<model::ResourceTemplate>>> UserResourceTemplates(
      const common::Context& ctx, std::string_view userID);
  // Merge by identity into the user's list; old items of the same server stay.
  asio::awaitable<common::Error> CacheUserTools(const common::Context& ctx, std::string_view userID,
                                                const std::vector<model::Tool>& items);
  asio::awaitable<common::Error> CacheUserPrompts(const common::Context& ctx,
                                                  std::string_view userID,
                                                  const std::vector<model::Prompt>& items);
  asio::awaitable<common::Error> CacheUserResources(const common::Context& ctx,
                                                    std::string_view userID,
                                                    const std::vector<model::Resource>& items);
  asio::awaitable<common::Error> CacheUserResourceTemplates(
      const common::Context& ctx, std::string_view userID,
      const std::vector<model::ResourceTemplate>& items);

 private:
  std::shared_ptr<common::redis::Client> redis_;
  common::logger::Logger logger_;
};

}  // namespace quorvex::proxy::service
