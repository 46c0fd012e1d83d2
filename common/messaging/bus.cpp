/*
 * Passes one publish result from the publishing side to a receiver, with a latch to tell that the
 * slot is filled.
 */
#include "common/messaging/bus.hpp"

namespace quorvex::common::messaging {

namespace asio = boost::asio;

asio::awaitable<std::optional<PublishResult>> PublishResultQueue::Receive() {
  co_await ready_.Wait();
  std::optional<PublishResult> out;
  {
    std::lock_guard lock(mu_);
    // The swap empties the slot, so a later call gets nullopt at once.
    out.swap(result_);
  }
  co_return out;
}

void PublishResultQueue::Put(PublishResult result) {
  {
    std::lock_guard lock(mu_);
    if (ready_.Fired()) return;
    result_ = std::move(result);
  }
  // Fired after the result is stored, so a woken receiver finds it.
  ready_.Fire();
}

}  // namespace quorvex::common::messaging
