/*
 * Queues an empty coroutine on each context in turn and waits for it, so handlers queued there
 * earlier get their turn first.
 */
#include "support/run_sync.hpp"

namespace quorvex::testing {

void Drain(common::runtime::IoPool& pool) {
  for (std::size_t i = 0; i < pool.Size(); ++i) {
    RunOn(pool.Context(i), []() -> boost::asio::awaitable<void> { co_return; }());
  }
}

}  // namespace quorvex::testing
