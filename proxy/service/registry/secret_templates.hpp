// The servers' secret templates in Redis, keyed by server ID ("proxy:templates:<id>").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"
#include "common/vault/secret_template.hpp"

namespace quorvex::proxy::service {

namespace asio = boost::asio;

class SecretTemplates {
 public:
  SecretTemplates(std::shared_ptr<common::redis::Client> redis, common::logger::Logger logger);

  // Nullopt when none is stored (or it is unreadable, logged).
  asio::awaitable<std::optional<common::vault::SecretTemplate>> Template(const common::Context& ctx,
                                                                         std::string_view serverID);
  // Fails with "template cannot be nil" for an absent template.
  asio::awaitable<common::Error> CacheTemplate(
      const common::Context& ctx, std::string_view serverID,
      const std::optional<common::vault::SecretTemplate>& tmpl);
  asio::awaitable<common::Error> RemoveTemplate(const common::Context& ctx,
                                                std::string_view serverID);

 private:
  std::shared_ptr<common::redis::Client> redis_;
  common::logger::Logger logger_;
};

}  // namespace quorvex::proxy::service
