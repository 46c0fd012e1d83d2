// The registry as requests see it: in-process snapshots of the shared lists, reloaded once per
// change however many requests find the change at the same time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <set>

#include "cache_test_fixture.hpp"

namespace quorvex::proxy::service::testing {
namespace {

std::vector<model::Tool> ManyTools(std::size_t n, std::string_view description) {
  std::vector<model::Tool> tools;
  tools.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    tools.push_back(ToolOf("tool-" + std::to_string(i), "alpha", std::string(description)));
  }
  return tools;
}

// The tool snapshots that `requests` concurrent requests on both I/O threads were given.
std::vector<std::shared_ptr<const ItemSnapshot<model::Tool>>> ConcurrentViews(
    CacheManager& cache, common::runtime::IoPool& pool, int requests) {
  std::vector<std::future<RegistryView>> views;
  for (int i = 0; i < requests; ++i) {
    views.push_back(boost::asio::co_spawn(
        pool.Context(static_cast<std::size_t>(i) % 2),
        [&cache]() -> asio::awaitable<RegistryView> {
          co_return co_await cache.View(Context::Background(),
                                        ListView("alice", true, false, false));
        },
        boost::asio::use_future));
  }
  std::vector<std::shared_ptr<const ItemSnapshot<model::Tool>>> out;
  for (auto& v : views) out.push_back(v.get().Tools);
  return out;
}

TEST_F(CacheTest, AChangedListIsReloadedOncePerChange) {
  for (const char* version : {"first", "second"}) {
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->CacheToolList(bg_, ManyTools(3000, version)));
    });
    // Every request that finds the change before the first reload is done waits for it.
    auto snapshots = ConcurrentViews(*cache_, pool_, 24);
    std::set<const ItemSnapshot<model::Tool>*> distinct;
    for (const auto& s : snapshots) {
      ASSERT_TRUE(s) << version;
      distinct.insert(s.get());
    }
    EXPECT_EQ(distinct.size(), 1u) << version;
    const auto& shared = **distinct.begin();
    ASSERT_TRUE(shared.Found) << version;
    ASSERT_EQ(shared.Items.size(), 3000u) << version;
    // Each change is seen: the second round reads the second list, not the first's snapshot.
    EXPECT_EQ(shared.Items.front().Description, version);
  }
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
