// What every writing operation reports when Redis cannot be reached, and that reads stay quiet
// answers.
#include <functional>

#include "cache_test_fixture.hpp"

namespace quorvex::proxy::service::testing {
namespace {

// Runs cache operations on a manager whose Redis client is closed and checks how each reports it.
// A table pairs every operation with its exact message, and one loop runs the table against the
// same broken manager. A second block covers the calls that hide the failure and answer with an
// empty result, a default or success.
TEST_F(CacheTest, WritesWrapTheRedisFailureAndReadsAnswerEmpty) {
  using Op = std::function<asio::awaitable<Error>(CacheManager&)>;
  // The common signature lets one loop run all operations; arguments such as the context and user
  // are bound inside each lambda.
  struct Case {
    const char* name;
    Op op;
    // The full text is compared, so the prefix shows which step failed, and an entry without a
    // prefix passes the Redis error on as it is.
    const char* want;
  };
  const Context ctx = Context::Background();
  const Case cases[] = {
      {"CacheServerList",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.CacheServerList(ctx, {ServerRecord("1", "a")});
       },
       "failed to cache server list: redis: client is closed"},
      {"UpdateServerList",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         // The callback would accept the list, but the read before it fails first, hence "get"
         // here and not the "cache" prefix of a failed write.
         co_return co_await c.UpdateServerList(ctx, [](auto&) { return true; });
       },
       "failed to get server list: redis: client is closed"},
      {"UpdateServerHeartbeat",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.UpdateServerHeartbeat(ctx, "a");
       },
       "failed to get server data: redis: client is closed"},
      {"CacheToolList",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.CacheToolList(ctx, {ToolOf("t", "a")});
       },
       "failed to cache tool list: redis: client is closed"},
      {"CachePromptList",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.CachePromptList(ctx, {PromptOf("p", "a")});
       },
       "redis: client is closed"},
      {"MergeAndCacheTools",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.MergeAndCacheTools(ctx, "a", {ToolOf("t", "a")});
       },
       "redis: client is closed"},
      {"CacheUserTools",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.CacheUserTools(ctx, "u", {ToolOf("t", "a")});
       },
       "failed to cache user tool list: redis: client is closed"},
      {"CacheUserResources",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.CacheUserResources(ctx, "u", {ResourceOf("r", "a")});
       },
       "redis: client is closed"},
      {"CacheTemplate",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.CacheTemplate(ctx, "id", common::vault::SecretTemplate{});
       },
       "redis: client is closed"},
      {"RemoveTemplate",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.RemoveTemplate(ctx, "id");
       },
       "redis: client is closed"},
      {"SetServerEnabled",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         // Changing one server's flag starts by reading the stored preferences, so the message
         // names that read.
         co_return co_await c.SetServerEnabled(ctx, "u", "s", false);
       },
       "failed to get user server preferences: redis: client is closed"},
      {"PreferredAdapters",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         // This is a read, but unlike the ones below it returns a result with an error, which is
         // taken out here to fit `Op`.
         co_return (co_await c.PreferredAdapters(ctx, "u", "s")).error();
       },
       "failed to get preferred adapters from Redis: redis: client is closed"},
      {"SetPreferredAdapters",
       [&](CacheManager& c) -> asio::awaitable<Error> {
         co_return co_await c.SetPreferredAdapters(ctx, "u", "s", std::vector<std::string>{});
       },
       "failed to set preferred adapters in Redis: redis: client is closed"},
  };
  auto broken = BrokenCache();
  for (const auto& c : cases) {
    Error err = Run([&]() { return c.op(*broken); });
    EXPECT_EQ(err.Message(), c.want) << c.name;
    // Matching text is not enough: callers test for the cause, so a wrapper must keep `ErrClosed`
    // reachable beneath its prefix.
    EXPECT_TRUE(common::Is(err, common::redis::ErrClosed)) << c.name;
  }

  Run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await broken->ServerList(ctx)).empty());
    EXPECT_FALSE((co_await broken->Server(ctx, "a")).has_value());
    EXPECT_FALSE((co_await broken->Tools(ctx)).has_value());
    EXPECT_FALSE((co_await broken->Template(ctx, "id")).has_value());
    // With no readable preferences a server counts as enabled, so a Redis outage does not switch
    // servers off for users.
    EXPECT_TRUE(co_await broken->IsServerEnabled(ctx, "u", "s"));
    // The cleanup pass and the removal report success whatever happens.
    CO_ASSERT_NO_ERROR(co_await broken->CleanupStaleServers(ctx, 5min));
    CO_ASSERT_NO_ERROR(co_await broken->RemoveServer(ctx, "a"));
  });
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
