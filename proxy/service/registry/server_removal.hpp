// The removal of a server with everything that hangs off it: its own key, its items in the shared
// lists and in every user's lists, and its secret template.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"

namespace quorvex::proxy::service {

namespace asio = boost::asio;

class CacheManager;

class ServerRemoval {
 public:
  // `cache` is the registry cache whose server list the removal shortens; it owns this unit and
  // outlives it.
  ServerRemoval(CacheManager& cache, std::shared_ptr<common::redis::Client> redis,
                common::logger::Logger logger);

  // See `CacheManager::RemoveServer`, `RemoveUnlistedTemplate` and `RemoveUnlistedServer`.
  asio::awaitable<common::Error> RemoveServer(const common::Context& ctx,
                                              std::string_view serverName);
  asio::awaitable<common::Error> RemoveUnlistedTemplate(const common::Context& ctx,
                                                        std::string_view serverName,
                                                        std::string_view serverID);
  asio::awaitable<common::Error> RemoveUnlistedServer(const common::Context& ctx,
                                                      std::string_view serverName);
  // Strips the server's items from every user's item lists.
  asio::awaitable<void> StripUserItems(const common::Context& ctx, std::string_view serverName);

 private:
  CacheManager& cache_;
  std::shared_ptr<common::redis::Client> redis_;
  common::logger::Logger logger_;
};

}  // namespace quorvex::proxy::service
