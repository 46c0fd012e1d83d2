// The store of MCP client sessions: one Redis key "session:<id>" per session holding its JSON
// record, with the configured time to live restarted by every save. A session ends when its key
// expires or when its client ends it (`DeleteSession`).
//
// Loading a session more than a minute after its last activity moves `LastActivity` in the
// returned record and saves that in the background, detached from the request. The background
// save is conditional: it writes only while the stored text is still the one that was read, so it
// never undoes a save made meanwhile (the request's own save of its groups, an elicitation started
// or ended by another request), and it never brings back a key that expired in between.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"
#include "common/utils/duration.hpp"
#include "common/utils/strings.hpp"
#include "proxy/model/session.hpp"

namespace quorvex::proxy::service {

namespace asio = boost::asio;

inline constexpr std::string_view kSessionKeyPrefix = "session:";

// No such session, or its record cannot be read: the client must start a new one. Any other
// failure to load a session (Redis unreachable) is not this, and the session may serve again.
extern const common::Error ErrSessionNotFound;

// Starts a task that must outlive the request that made it.
using BackgroundStarter = std::function<void(const asio::any_io_executor&, asio::awaitable<void>)>;

// A session as loaded, with the exact text it was read from: the base of a compare-and-set.
struct StoredSession {
  model::Session Session;
  std::string Text;
};

// Applies a change to a session record; false leaves the stored record as it is.
using SessionChange = std::function<bool(model::Session&)>;

class SessionManager {
 public:
  // `ttl` zero stores sessions without expiry. `background` (default: a detached coroutine on the
  // caller's executor) starts the last-activity saves.
  SessionManager(std::shared_ptr<common::redis::Client> redis, common::logger::Logger logger,
                 common::Nanos ttl, BackgroundStarter background = {});

  asio::awaitable<common::Result<model::Session>> GetSession(const common::Context& ctx,
                                                             std::string id);
  // A new session of `userID`; `groups` and the capabilities of the client's `initialize` are
  // stored with it (the endpoint's first save, made in the same write).
  asio::awaitable<common::Result<model::Session>> CreateSession(
      const common::Context& ctx, std::string userID, std::vector<std::string> groups = {},
      std::optional<boost::json::object> capabilities = std::nullopt);
  // Removes the session; false when there was none.
  asio::awaitable<common::Result<bool>> DeleteSession(const common::Context& ctx,
                                                      std::string_view id);
  // Stores the whole record, replacing what is there, and restarts its time to live.
  asio::awaitable<common::Error> UpdateSession(const common::Context& ctx,
                                               const model::Session& session);

  // `GetSession` that also keeps the stored text (the last-activity refresh applies to the
  // record, not to the text).
  asio::awaitable<common::Result<StoredSession>> LoadSession(const common::Context& ctx,
                                                             std::string id);
  // Changes one part of a session without undoing a save that another request made since it was
  // loaded: `change` is applied to `loaded`'s record and written only while the stored text is
  // still `loaded`'s; otherwise the session is read again and `change` applied to what is stored
  // now. The write restarts the time to live and never brings back an expired session. Returns
  // the record as stored (as changed; unchanged when `change` said no).
  asio::awaitable<common::Result<model::Session>> ModifySession(const common::Context& ctx,
                                                                const StoredSession& loaded,
                                                                const SessionChange& change);
  // `ModifySession` of the session as it is stored now.
  asio::awaitable<common::Result<model::Session>> ModifySession(const common::Context& ctx,
                                                                std::string id,
                                                                const SessionChange& change);
  // Restarts the session's time to live without rewriting it: the save of a record that would
  // not change.
  asio::awaitable<common::Error> TouchSession(const common::Context& ctx, std::string_view id);
  // Whether a request of the session should restart its time to live: true when this process
  // has not done so within the last `TouchInterval()`, and then counted as done. A session that
  // sends a request after another would otherwise cost a Redis write each; its expiry moves
  // late by at most the interval.
  bool TouchDue(std::string_view id);
  // A tenth of the time to live, at most a minute.
  common::Nanos TouchInterval() const;

  common::Nanos TTL() const { return ttl_; }

 private:
  using Clock = std::chrono::steady_clock;

  std::shared_ptr<common::redis::Client> redis_;
  common::logger::Logger logger_;
  common::Nanos ttl_;
  BackgroundStarter background_;
  std::mutex touchedMu_;
  std::unordered_map<std::string, Clock::time_point, common::utils::StringHash, std::equal_to<>>
      touched_;                  // under touchedMu_
  Clock::time_point nextSweep_;  // under touchedMu_
};

}  // namespace quorvex::proxy::service
