/*
 * Keeps one subscription to failover announcements alive, on one sentinel at a time. `Run` picks
 * the sentinel and `WatchOne` holds the connection until it fails or the context stops, then
 * returns so that `Run` can pause and try the next. News leaves through the two hooks.
 */
#include "common/redis/sentinel_watch.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/redis/errors.hpp"
#include "common/runtime/io_pool.hpp"

namespace quorvex::common::redis::detail {

namespace asio = boost::asio;

SentinelWatch::SentinelWatch(std::vector<std::shared_ptr<const ConnOptions>> sentinels, Hooks hooks,
                             Nanos ping_interval)
    : sentinels_(std::move(sentinels)), hooks_(std::move(hooks)), ping_interval_(ping_interval) {}

asio::awaitable<void> SentinelWatch::Run(Context stop) {
  // An empty list would make the modulo below divide by zero. With three sentinels the order is 0,
  // 1, 2, 0, until stopped.
  if (sentinels_.empty()) co_return;
  for (std::size_t next = 0; !stop.Done(); next = (next + 1) % sentinels_.size()) {
    co_await WatchOne(sentinels_[next], stop);
    if (co_await runtime::SleepFor(stop, ping_interval_)) co_return;
  }
}

asio::awaitable<void> SentinelWatch::WatchOne(std::shared_ptr<const ConnOptions> sentinel,
                                              const Context& stop) {
  auto ex = co_await asio::this_coro::executor;
  const Nanos timeout = sentinel->read_timeout;
  auto conn = std::make_shared<Connection>(ex, std::move(sentinel), std::function<void()>{});
  // Set before `Start`, so the handler is in place before any message can arrive. It owns a copy
  // of the hook.
  conn->SetPushHandler([on_switch = hooks_.on_switch](Reply message) {
    const auto& parts = message.Elements();
    if (parts[1].Str() == "+switch-master") on_switch(parts[2].Str());
  });
  conn->Start();
  auto subscribed = std::make_shared<Pending>(ex, 1, timeout);
  conn->Send(subscribed, Command{"SUBSCRIBE", "+switch-master"});
  bool ok = !co_await subscribed->Wait(stop) && !subscribed->replies.front().IsError();
  // Run only once the subscription is confirmed: asking for the primary earlier would leave a gap
  // in which a switch is neither announced here nor seen in the answer.
  if (ok) co_await hooks_.on_subscribed();
  while (ok && conn->IsOpen()) {
    if (co_await runtime::SleepFor(stop, ping_interval_)) break;
    auto ping = std::make_shared<Pending>(ex, 1, timeout);
    conn->Send(ping, Command{"PING"});
    ok = !co_await ping->Wait(stop);
  }
  conn->Close(NewNetworkError("redis: sentinel watch moved on"));
}

}  // namespace quorvex::common::redis::detail
