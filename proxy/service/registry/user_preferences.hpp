// A user's per-server switches and adapter choices, and which adapters the user has secrets for.
// Kept in Redis: a user's switches under "proxy:user_server_prefs:<user>", the preferred adapters
// of a user for a server under "adapters:<user>:<server>".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"
#include "common/vault/secret_template.hpp"
#include "proxy/model/preferences.hpp"

namespace quorvex::proxy::service {

namespace asio = boost::asio;

class UserPreferenceStore {
 public:
  UserPreferenceStore(std::shared_ptr<common::redis::Client> redis, common::logger::Logger logger);

  asio::awaitable<common::Result<model::UserServerPreferences>> UserServerPreferences(
      const common::Context& ctx, std::string_view userID);
  // A watched read-modify-write, so that two switches flipped at once both stick.
  asio::awaitable<common::Error> SetServerEnabled(const common::Context& ctx,
                                                  std::string_view userID,
                                                  std::string_view serverID, bool enabled);
  // Never fails: any problem reading the switches means enabled (with a warning).
  asio::awaitable<bool> IsServerEnabled(const common::Context& ctx, std::string_view userID,
                                        std::string_view serverID);
  asio::awaitable<common::Result<std::vector<std::string>>> PreferredAdapters(
      const common::Context& ctx, std::string_view userID, std::string_view serverID);
  // Stores the list unchanged; an absent list is stored as JSON null.
  asio::awaitable<common::Error> SetPreferredAdapters(
      const common::Context& ctx, std::string_view userID, std::string_view serverID,
      const std::optional<std::vector<std::string>>& adapters);

 private:
  std::shared_ptr<common::redis::Client> redis_;
  common::logger::Logger logger_;
};

// The adapters of `tmpl` for which the user's secret data (secret name → any value) holds at
// least one of the adapter's secrets, each once, in the template's order of first appearance.
std::vector<std::string> ConfiguredAdapters(
    const std::optional<common::vault::SecretTemplate>& tmpl,
    const std::optional<boost::json::object>& secretData);

}  // namespace quorvex::proxy::service
