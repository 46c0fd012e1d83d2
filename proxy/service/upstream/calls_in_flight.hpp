// The client calls in flight on upstream sessions, kept in Redis while they run, so that a
// client's cancellation (`notifications/cancelled`, naming the call's id) reaches the upstream
// session of the call whichever proxy process it arrives at. One key per call,
// "session_call:<client session>:<the call's id as JSON>", gone once the call is answered or
// after the upstream exchange's limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/redis/client.hpp"

namespace quorvex::proxy::service::upstream {

inline constexpr std::string_view kCallKeyPrefix = "session_call:";
// Past the upstream exchange's 30-second limit a call is over whatever happened to it.
inline constexpr auto kCallTTL = std::chrono::seconds(60);

struct CallInFlight {
  std::string ServerID;
  // The upstream MCP endpoint, without secrets.
  std::string URL;
  std::string SessionID;
  bool RequiresSecrets = false;
};

class CallsInFlight {
 public:
  explicit CallsInFlight(std::shared_ptr<common::redis::Client> redis);

  boost::asio::awaitable<common::Error> Begin(const common::Context& ctx,
                                              std::string_view clientSessionID,
                                              const boost::json::value& id,
                                              const CallInFlight& call);
  boost::asio::awaitable<common::Error> End(const common::Context& ctx,
                                            std::string_view clientSessionID,
                                            const boost::json::value& id);
  boost::asio::awaitable<common::Result<std::optional<CallInFlight>>> Find(
      const common::Context& ctx, std::string_view clientSessionID, const boost::json::value& id);

 private:
  std::shared_ptr<common::redis::Client> redis_;
};

}  // namespace quorvex::proxy::service::upstream
