#include "common/runtime/latch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "common/runtime/io_pool.hpp"

namespace quorvex::common::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> WaitAndTell(Latch& latch, int id) {
  co_await latch.Wait();
  co_return id;
}

// Waiters on both threads, some suspended before the fire and some arriving after it: each
// completes exactly once, on its own thread.
TEST(Latch, WakesEveryWaiterOnceWhenFired) {
  IoPool pool(2);
  pool.Start();
  Latch latch;
  std::vector<std::future<int>> early;
  for (int i = 0; i < 10; ++i) {
    early.push_back(asio::co_spawn(pool.Context(i % 2), WaitAndTell(latch, i), asio::use_future));
  }
  EXPECT_EQ(early[0].wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(latch.Fired());
  latch.Fire();
  latch.Fire();
  EXPECT_TRUE(latch.Fired());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(early[i].get(), i);
  auto late = asio::co_spawn(pool.Context(1), WaitAndTell(latch, 99), asio::use_future);
  EXPECT_EQ(late.get(), 99);
  pool.Stop();
}

}  // namespace
}  // namespace quorvex::common::runtime
