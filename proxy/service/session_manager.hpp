// The store of MCP client sessions: one Redis key "session:<id>" per session holding its JSON
// record, with the configured time to live restarted by every save. Sessions are never deleted;
// they end when their key expires.
//
// Loading a session more than a minute after its last activity moves `LastActivity` in the
// returned record and saves that in the background, detached from the request. The background
// save is conditional: it writes only while the stored text is still the one that was read, so it
// never undoes a save made meanwhile (the request's own save of its groups, an elicitation started
// or ended by another request), and it never brings back a key that expired in between.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"
#include "common/utils/duration.hpp"
#include "proxy/model/session.hpp"

namespace quorvex::proxy::service {

namespace asio = boost::asio;

inline constexpr std::string_view kSessionKeyPrefix = "session:";

// Starts a task that must outlive the request that made it.
using BackgroundStarter = std::function<void(const asio::any_io_executor&, asio::awaitable<void>)>;

class SessionManager {
 public:
  // `ttl` zero stores sessions without expiry. `background` (default: a detached coroutine on the
  // caller's executor) starts the last-activity saves.
  SessionManager(std::shared_ptr<common::redis::Client> redis, common::logger::Logger logger,
                 common::Nanos ttl, BackgroundStarter background = {});

  asio::awaitable<common::Result<model::Session>> GetSession(const common::Context& ctx,
                                                             std::string id);
  asio::awaitable<common::Result<model::Session>> CreateSession(const common::Context& ctx,
                                                                std::string userID);
  // Stores the whole record, replacing what is there, and restarts its time to live.
  asio::awaitable<common::Error> UpdateSession(const common::Context& ctx,
                                               const model::Session& session);

  common::Nanos TTL() const { return ttl_; }

 private:
  std::shared_ptr<common::redis::Client> redis_;
  common::logger::Logger logger_;
  common::Nanos ttl_;
  BackgroundStarter background_;
};

}  // namespace quorvex::proxy::service
