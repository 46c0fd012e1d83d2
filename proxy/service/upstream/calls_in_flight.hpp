// The client calls in flight on upstream sessions, so that a client's cancellation
// (`notifications/cancelled`, naming the call's id) reaches the upstream session of the call
// whichever proxy process it arrives at.
//
// A call is known to its own process at once. The other processes learn of it from a record in
// Redis, "session_call:<client session>:<the call's id as JSON>", written only once the call has
// run `recordAfter` (100 ms by default): most calls are over sooner, and a call that never writes
// its record costs no Redis trip. A cancellation sent to another process within a call's first
// `recordAfter` is not passed on, like any that crosses the call's answer (MCP lets a receiver
// ignore those). The record is deleted with the call, or, when the client left before the answer,
// kept until it expires (its cancellation may still be on its way).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/redis/client.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::proxy::service::upstream {

inline constexpr std::string_view kCallKeyPrefix = "session_call:";
// Past the upstream exchange's 30-second limit a call is over whatever happened to it.
inline constexpr auto kCallTTL = std::chrono::seconds(60);
inline constexpr auto kCallRecordAfter = std::chrono::milliseconds(100);

struct CallInFlight {
  std::string ServerID;
  // The upstream MCP endpoint, without secrets.
  std::string URL;
  std::string SessionID;
  bool RequiresSecrets = false;
};

class CallsInFlight : public std::enable_shared_from_this<CallsInFlight> {
  struct Entry;

 public:
  // A call tracked until its ticket is dropped, on the executor it was tracked on.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();

   private:
    friend class CallsInFlight;
    Ticket(std::shared_ptr<CallsInFlight> owner, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    void End();

    std::shared_ptr<CallsInFlight> owner_;
    std::shared_ptr<Entry> entry_;
  };

  explicit CallsInFlight(std::shared_ptr<common::redis::Client> redis,
                         common::Nanos recordAfter = kCallRecordAfter);

  // `client` is the context of the client's request: a call whose client left before the ticket
  // is dropped keeps its record.
  Ticket Track(boost::asio::any_io_executor ex, const common::Context& client,
               std::string_view clientSessionID, const boost::json::value& id, CallInFlight call);

  // This process's calls first, then the records of the others.
  boost::asio::awaitable<common::Result<std::optional<CallInFlight>>> Find(
      const common::Context& ctx, std::string_view clientSessionID, const boost::json::value& id);

 private:
  void Record(const std::shared_ptr<Entry>& e);
  // The coroutines hold what they use: a call may end after its table.
  static boost::asio::awaitable<void> Write(std::shared_ptr<CallsInFlight> self,
                                            std::shared_ptr<Entry> e);
  void Forget(const std::shared_ptr<Entry>& e);
  static boost::asio::awaitable<void> Erase(std::shared_ptr<common::redis::Client> redis,
                                            std::string key);

  std::shared_ptr<common::redis::Client> redis_;
  common::Nanos recordAfter_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> local_;
};

}  // namespace quorvex::proxy::service::upstream
