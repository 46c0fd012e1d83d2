#include "common/runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "common/runtime/io_pool.hpp"

namespace quorvex::common::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Shared {
  AsyncMutex mu;
  int inside = 0;     // holders at this moment
  int maxInside = 0;  // most holders ever seen at once
  int entries = 0;
};

// Holds the mutex across a suspension, as a key-set refresh does across its fetch.
asio::awaitable<void> Critical(Shared& s) {
  auto guard = co_await s.mu.Lock();
  int now = ++s.inside;
  s.maxInside = std::max(s.maxInside, now);
  ++s.entries;
  (void)co_await SleepFor(Context::Background(), 1ms);
  --s.inside;
}

TEST(AsyncMutex, OneHolderAtATimeAcrossThreads) {
  IoPool pool(2);
  pool.Start();
  Shared s;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 40; ++i) {
    done.push_back(asio::co_spawn(pool.Context(i % 2), Critical(s), asio::use_future));
  }
  for (auto& f : done) f.get();
  pool.Stop();
  // The counters are plain ints: the mutex is also what makes these reads race-free.
  EXPECT_EQ(s.maxInside, 1);
  EXPECT_EQ(s.entries, 40);
  EXPECT_EQ(s.inside, 0);
}

}  // namespace
}  // namespace quorvex::common::runtime
