// redis-sentinel failing over under load: three sentinels, a primary and a replica of Debian's
// packages, a forced failover (SENTINEL FAILOVER) while writers keep going. Every command must
// end (success or a clear error), the writers must carry on against the new primary, and what
// was replicated before the failover must be found after it. The figures are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/redis/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "support/co_assert.hpp"
#include "support/run_sync.hpp"
#include "support/sentinel_group.hpp"

namespace quorvex::common::redis::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One write by a writer: when it started and ended, its key, and its error, which tests false on
// success.
struct Op {
  Clock::time_point start, end;
  std::string key;
  Error err;
};

TEST(SentinelFailover, WritersCarryOnThroughAForcedFailoverAndReplicatedKeysStay) {
  quorvex::testing::SentinelGroup group;
  runtime::IoPool pool(2);
  pool.Start();
  RedisConfig cfg;
  cfg.Password = group.Password();
  // These two limits bound how long a write can hang on a dead node; the 5s check on the longest
  // write at the end builds on them.
  cfg.DialTimeout = 2s;
  cfg.ReadTimeout = 2s;
  cfg.Sentinel = SentinelConfig{.MasterName = group.kMaster,
                                .Addresses = group.SentinelAddresses(),
                                .Password = group.SentinelPassword()};
  auto client = *Client::New(cfg);
  const Context bg = Context::Background();
  // Remembered so that the test can prove the primary really changed.
  const int first_primary = group.PrimaryPort();

  constexpr int kKept = 200;
  quorvex::testing::RunOn(pool.Context(0), [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kKept; ++i) {
      CO_ASSERT_NO_ERROR(co_await client->Set(bg, "kept:" + std::to_string(i), "v"));
    }
  }());
  // Replication is asynchronous, so the kept keys must have reached the replica before the
  // failover starts. Without this wait some could vanish with the old primary and the final count
  // would not be a fair check.
  group.WaitReplicated();

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Op> ops;
  // The lambda has a name because the coroutines use its captures for as long as they run. Keys
  // such as "w3:17" are unique across writers, so a count of existing keys can be compared with
  // the number of writes.
  auto writer = [&](int w) -> asio::awaitable<void> {
    for (int i = 0; !stop; ++i) {
      Op op{.start = Clock::now(), .key = "w" + std::to_string(w) + ":" + std::to_string(i)};
      op.err = co_await client->Set(bg, op.key, "v");
      op.end = Clock::now();
      // Taken after the write has finished and released at the end of the iteration, so the lock
      // is not held while the coroutine is suspended.
      std::lock_guard lock(mu);
      ops.push_back(std::move(op));
    }
  };
  constexpr int kWriters = 8;
  std::vector<std::future<void>> writers;
  for (int w = 0; w < kWriters; ++w) {
    // Even writers run on the first thread and odd ones on the second, four on each.
    writers.push_back(quorvex::testing::Launch(pool.Context(w % 2), writer(w)));
  }
  std::this_thread::sleep_for(1s);
  const auto failover_started = Clock::now();
  group.Failover();
  // The return of Failover() is taken as the moment of the announcement; the checks below sort
  // writes by it.
  const auto announced = Clock::now();
  std::this_thread::sleep_for(3s);
  stop = true;
  // Besides catching a hung write, this makes sure that the writers have ended before ops is read
  // below without the lock.
  for (auto& w : writers) ASSERT_EQ(w.wait_for(10s), std::future_status::ready) << "a write hung";

  const int new_primary = group.PrimaryPort();
  ASSERT_NE(new_primary, first_primary);
  // Keys written while the writers run land on the new primary once the switch is announced.
  std::vector<std::string> after;
  int failed = 0;
  std::optional<Clock::time_point> first_failure, last_failure;
  Clock::duration longest{};
  for (const auto& op : ops) {
    longest = std::max(longest, op.end - op.start);
    if (op.err) {
      ++failed;
      if (!first_failure) first_failure = op.start;
      last_failure = op.end;
      // Error messages may end up in logs, so the password must not appear in them.
      EXPECT_EQ(op.err.Message().find(group.Password()), std::string::npos);
    } else if (op.start > announced + 500ms) {
      // Successful writes that began over 500ms after the announcement, a margin for the client to
      // switch. These must all be on the new primary.
      after.push_back(op.key);
    }
  }
  ASSERT_FALSE(after.empty()) << "no write succeeded after the failover";
  // Successful writes that lie entirely between the failover request and the announcement; the old
  // primary may have taken them.
  std::vector<std::string> in_window;
  for (const auto& op : ops) {
    if (!op.err && op.start >= failover_started && op.end <= announced) in_window.push_back(op.key);
  }
  // This client skips the sentinels and talks to the new primary itself, so what it finds does not
  // depend on where the other client is connected.
  RedisConfig direct_cfg;
  direct_cfg.Address = "127.0.0.1:" + std::to_string(new_primary);
  direct_cfg.Password = group.Password();
  auto direct = *Client::New(direct_cfg);
  std::int64_t after_found = 0, window_found = 0;
  int kept_found = 0;
  quorvex::testing::RunOn(pool.Context(0), [&]() -> asio::awaitable<void> {
    after_found = *(co_await direct->Exists(bg, after));
    // EXISTS without keys is an error, hence the check. If 40 writes fall in the window and 37 are
    // found, 3 are reported lost.
    if (!in_window.empty()) window_found = *(co_await direct->Exists(bg, in_window));
    for (int i = 0; i < kKept; ++i) {
      // Read through the sentinel client, which also shows that it still works after the switch.
      kept_found += (co_await client->Get(bg, "kept:" + std::to_string(i))).ok() ? 1 : 0;
    }
  }());
  direct->Close();
  EXPECT_EQ(after_found, static_cast<std::int64_t>(after.size()))
      << "writes after the announcement went elsewhere";
  EXPECT_EQ(kept_found, kKept);
  // Writes the demoted primary took before the announcement are lost with it: counted, as the
  // price of asynchronous replication, not asserted.
  const auto lost = static_cast<std::int64_t>(in_window.size()) - window_found;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // last_failure is set whenever first_failure is, so testing the first is enough before both are
  // used.
  std::cout << "failover: " << ops.size() << " writes by " << kWriters << " writers, " << failed
            << " failed"
            << (first_failure ? ", failures within " +
                                    std::to_string(seconds(*last_failure - *first_failure)) + " s"
                              : std::string())
            << ", announced " << seconds(announced - failover_started)
            << " s after SENTINEL FAILOVER, longest write " << seconds(longest) << " s, " << lost
            << " writes taken by the old primary before the announcement lost, " << kept_found
            << "/" << kKept << " replicated keys found" << std::endl;
  EXPECT_LT(longest, 5s) << "a write waited beyond its read and dial limits";
  // The client is closed while the pool still runs, so that the work this leaves behind can be
  // drained before the threads stop.
  client->Close();
  quorvex::testing::Drain(pool);
  pool.Stop();
}

}  // namespace
}  // namespace quorvex::common::redis::testing
