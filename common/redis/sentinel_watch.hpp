// The subscription to the sentinels' "+switch-master" announcements.
//
// Internal to the Redis client. Subscribes on the first sentinel that accepts, PINGs it every
// `ping_interval` to notice when it goes, and then moves on to the next one, pausing as long
// after each failed attempt. A switch announced while no sentinel was watched would go unseen, so
// `on_subscribed` runs after every subscription, and the locator asks the sentinels afresh.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/redis/connection.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::redis::detail {

class SentinelWatch {
 public:
  struct Hooks {
    // The payload of each "+switch-master" message.
    std::function<void(std::string_view)> on_switch;
    std::function<boost::asio::awaitable<void>()> on_subscribed;
  };

  SentinelWatch(std::vector<std::shared_ptr<const ConnOptions>> sentinels, Hooks hooks,
                Nanos ping_interval);

  // Runs until `stop` is cancelled.
  boost::asio::awaitable<void> Run(Context stop);

 private:
  // One subscription, until its sentinel goes or `stop`.
  boost::asio::awaitable<void> WatchOne(std::shared_ptr<const ConnOptions> sentinel,
                                        const Context& stop);

  std::vector<std::shared_ptr<const ConnOptions>> sentinels_;
  Hooks hooks_;
  Nanos ping_interval_;
};

}  // namespace quorvex::common::redis::detail
