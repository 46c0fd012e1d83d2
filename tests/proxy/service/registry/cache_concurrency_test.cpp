// Concurrent read-modify-write updates from several tasks and several proxies: none is lost.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <set>

#include "cache_test_fixture.hpp"
#include "support/run_sync.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using Strings = std::vector<std::string>;

// Runs twenty coroutines at once against one Redis database through two cache managers, then reads
// the keys back to check that no change overwrote another. The fixture adds a second manager with
// its own client, and `Concurrently` spreads the tasks over managers and I/O threads and collects
// their errors. Results are compared as sets, because the order in which the tasks commit is not
// fixed. The last test forces a conflict on every attempt to reach the retry limit.
constexpr int kTasks = 20;

class CacheConcurrencyTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this one has to stop
    // by itself before it uses the base's configuration.
    if (HasFatalFailure()) return;
    // A second proxy process: its own client (own connections) on the same database.
    auto c = common::redis::Client::New(cfg_);
    ASSERT_TRUE(c.ok());
    others_.push_back(*c);
    other_ = NewCache(*c);
  }

  void TearDown() override {
    // This reference goes before the base teardown runs, so the second manager is not held by the
    // fixture while the base shuts down.
    other_.reset();
    CacheTest::TearDown();
  }

  // Runs `op(cache, i)` for i in [0, kTasks) at once, alternating the two proxies and the two
  // I/O threads, and returns the errors.
  std::vector<Error> Concurrently(
      const std::function<asio::awaitable<Error>(CacheManager&, int)>& op) {
    // Every task is launched before any result is awaited; calling get() inside the launch loop
    // would run them one after another and no update would ever collide.
    std::vector<std::future<Error>> running;
    for (int i = 0; i < kTasks; ++i) {
      CacheManager& cache = (i % 2 == 0) ? *cache_ : *other_;
      // Dividing by two first keeps the thread choice independent of the proxy choice: tasks 0 and
      // 1 use both proxies on context 0, tasks 2 and 3 both proxies on context 1.
      running.push_back(asio::co_spawn(pool_.Context(static_cast<std::size_t>(i / 2) % 2),
                                       op(cache, i), asio::use_future));
    }
    std::vector<Error> errors;
    // Draining all futures before returning also keeps `op` alive long enough, since the
    // coroutines run the callable the caller passed by reference.
    for (auto& f : running) {
      if (auto err = f.get()) errors.push_back(err);
    }
    return errors;
  }

  static std::string Name(int i) { return "server-" + std::to_string(i); }
  static std::set<std::string> AllNames() {
    std::set<std::string> out;
    for (int i = 0; i < kTasks; ++i) out.insert(Name(i));
    return out;
  }

  std::shared_ptr<CacheManager> other_;
};

// Twenty appends compete for one list that already holds "base", so a lost update shows up as a
// missing name.
TEST_F(CacheConcurrencyTest, StartLikeListUpdatesAreNeverLost) {
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheServerList(bg_, {ServerRecord("base", "base")}));
  });
  auto errors = Concurrently([](CacheManager& cache, int i) -> asio::awaitable<Error> {
    // What a start event does: find the server by name, else append it.
    co_return co_await cache.UpdateServerList(Context::Background(), [i](auto& servers) {
      // The callback can run again after a conflict, so it derives its change only from the list
      // it is handed and from `i`.
      auto s = ServerRecord("id-" + std::to_string(i), Name(i));
      auto it = std::find_if(servers.begin(), servers.end(),
                             [&](const auto& e) { return e.Name == s.Name; });
      if (it != servers.end()) {
        *it = s;
      } else {
        servers.push_back(s);
      }
      return true;
    });
  });
  // The streamed message is evaluated only when the check fails, that is when `errors` has a first
  // element.
  EXPECT_TRUE(errors.empty()) << errors.front().Message();

  std::set<std::string> listed;
  Run([&]() -> asio::awaitable<void> {
    for (const auto& s : co_await cache_->ServerList(bg_)) listed.insert(s.Name);
    for (int i = 0; i < kTasks; ++i) {
      // Each server must also be found under its own key, not just in the shared list.
      EXPECT_TRUE((co_await cache_->Server(bg_, Name(i))).has_value()) << Name(i);
    }
  });
  auto want = AllNames();
  want.insert("base");
  EXPECT_EQ(listed, want);
}

// All tools are called "search" and differ only in their server, so the count of 20 also shows
// that merging does not go by name alone.
TEST_F(CacheConcurrencyTest, MergesOfDifferentServersAllLand) {
  auto errors = Concurrently([](CacheManager& cache, int i) -> asio::awaitable<Error> {
    co_return co_await cache.MergeAndCacheTools(Context::Background(), Name(i),
                                                {ToolOf("search", Name(i))});
  });
  EXPECT_TRUE(errors.empty()) << errors.front().Message();
  std::set<std::string> owners;
  Run([&]() -> asio::awaitable<void> {
    auto tools = co_await cache_->Tools(bg_);
    CO_ASSERT_TRUE(tools.has_value());
    EXPECT_EQ(tools->size(), static_cast<std::size_t>(kTasks));
    for (const auto& t : *tools) owners.insert(t.ServerName);
  });
  EXPECT_EQ(owners, AllNames());
}

TEST_F(CacheConcurrencyTest, OneUsersConcurrentChangesAllStick) {
  auto errors = Concurrently([](CacheManager& cache, int i) -> asio::awaitable<Error> {
    const Context ctx = Context::Background();
    // An error here skips the resource write and still reaches the caller's error list.
    if (auto err = co_await cache.SetServerEnabled(ctx, "u1", Name(i), false)) co_return err;
    // A user's resources are identified by URI alone, so each task needs its own URI or the
    // entries would replace one another.
    co_return co_await cache.CacheUserResources(ctx, "u1",
                                                {ResourceOf("file:///" + Name(i), Name(i))});
  });
  EXPECT_TRUE(errors.empty()) << errors.front().Message();
  Run([&]() -> asio::awaitable<void> {
    auto prefs = co_await cache_->UserServerPreferences(bg_, "u1");
    CO_ASSERT_TRUE(prefs.ok());
    std::set<std::string> disabled;
    for (const auto& [id, off] : prefs->DisabledServers) {
      if (off) disabled.insert(id);
    }
    EXPECT_EQ(disabled, AllNames());
    std::set<std::string> owners;
    for (const auto& r :
         (co_await cache_->UserResources(bg_, "u1")).value_or(std::vector<model::Resource>{})) {
      owners.insert(r.ServerName);
    }
    EXPECT_EQ(owners, AllNames());
  });
}

// Parity also picks the proxy in `Concurrently`, so all removals go through `cache_` and all
// additions through `other_`, and the two kinds of change meet across connections.
TEST_F(CacheConcurrencyTest, RemovalsAndAdditionsInterleaveWithoutLoss) {
  std::vector<model::ServerStartedEvent> initial;
  for (int i = 0; i < kTasks; ++i)
    initial.push_back(ServerRecord("old-" + std::to_string(i), "old-" + std::to_string(i)));
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheServerList(bg_, initial));
  });

  // Even tasks remove an old server, odd ones add a new one.
  auto errors = Concurrently([](CacheManager& cache, int i) -> asio::awaitable<Error> {
    const Context ctx = Context::Background();
    if (i % 2 == 0) co_return co_await cache.RemoveServer(ctx, "old-" + std::to_string(i));
    co_return co_await cache.UpdateServerList(ctx, [i](auto& servers) {
      // The additions share one id on purpose or not, so only their names tell them apart in the
      // final comparison.
      servers.push_back(ServerRecord("id", Name(i)));
      return true;
    });
  });
  EXPECT_TRUE(errors.empty()) << errors.front().Message();

  std::set<std::string> want;
  // Ten old servers and ten new ones remain, from "old-1" and "server-1" to "old-19" and
  // "server-19".
  for (int i = 1; i < kTasks; i += 2) {
    want.insert("old-" + std::to_string(i));
    want.insert(Name(i));
  }
  std::set<std::string> listed;
  Run([&]() -> asio::awaitable<void> {
    for (const auto& s : co_await cache_->ServerList(bg_)) listed.insert(s.Name);
  });
  EXPECT_EQ(listed, want);
}

// A change whose key another writer changes on every attempt gives up after the last attempt
// with `ErrCacheContention`, having written nothing of its own.
TEST_F(CacheConcurrencyTest, ChangeThatAlwaysConflictsGivesUpWithContention) {
  int attempts = 0;
  auto err = Run([&]() -> asio::awaitable<Error> {
    co_return co_await cache_->UpdateServerList(bg_, [&](auto& servers) {
      ++attempts;
      // The other proxy writes the list between this read and the EXEC, every time.
      quorvex::testing::RunOn(pool_.Context(1), [&]() -> asio::awaitable<void> {
        // The id changes with the attempt ("o-1", "o-2", ...), so each write stores a different
        // list.
        auto written = co_await other_->CacheServerList(
            Context::Background(), {ServerRecord("o-" + std::to_string(attempts), "other")});
        EXPECT_FALSE(written) << written.Message();
      }());
      servers.push_back(ServerRecord("mine", "mine"));
      return true;
    });
  });
  EXPECT_TRUE(common::Is(err, ErrCacheContention)) << err.Message();
  EXPECT_EQ(err.Message(),
            "failed to cache server list: too many concurrent updates of "
            "proxy:servers:list: gave up after 50 attempts");
  EXPECT_EQ(attempts, kMaxUpdateAttempts);
  auto list = Run([&]() { return cache_->ServerList(bg_); });
  // One entry named "other" means that the rival's last write stands and "mine" was never stored.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "other");
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
