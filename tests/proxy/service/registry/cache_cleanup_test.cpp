// The stale-server cleanup: probes, the failure mark, the grace period and the removal.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "cache_test_fixture.hpp"
#include "common/json/json.hpp"
#include "support/http_test_server.hpp"

namespace quorvex::proxy::service::testing {
namespace {

using model::ServerStartedEvent;
using quorvex::testing::HttpTestServer;
using quorvex::testing::RawResponse;
using quorvex::testing::TestExchange;
using quorvex::testing::TestGate;
using Strings = std::vector<std::string>;

// The whole file runs in a zone east of UTC by a fraction of an hour, so that the mark's offset
// shows in its text.
const bool kZone = [] {
  setenv("TZ", "IST-5:30", 1);
  tzset();
  return true;
}();

constexpr auto kCutoff = 5min;
constexpr auto kProbeTimeout = 300ms;

// Upstream health endpoints, told apart by the first path segment.
class Upstreams {
 public:
  Upstreams()
      : server_([this](TestExchange& x) -> asio::awaitable<void> {
          const std::string& target = x.Request().Target;
          int status = 500;  // a path the probe should not have asked for counts as dead
          if (target == "/ok/health") status = 200;
          if (target == "/gone/health") status = 404;
          if (target == "/down//health" || target == "/down/health") status = 503;
          if (target == "/flip/health") status = flip_.load();
          if (target == "/slow/health") co_await x.Sleep(3s);
          if (target == "/held/health") co_await x.Wait(held_);
          co_await x.Write(RawResponse(status, {}, "{}"));
        }) {}

  std::string URL(std::string_view path) const { return server_.URL() + std::string(path); }
  std::multiset<std::string> Targets() const {
    std::multiset<std::string> out;
    for (const auto& r : server_.Received()) out.insert(r.Target);
    return out;
  }
  void SetFlip(int status) { flip_ = status; }
  // "/held/health" answers (503) only once this is opened.
  TestGate& Held() { return held_; }

 private:
  TestGate held_;
  std::atomic<int> flip_{503};
  HttpTestServer server_;
};

class CacheCleanupTest : public CacheTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kZone);
    CacheTest::SetUp();
    if (HasFatalFailure()) return;
    cache_ = NewCache(redis_, kProbeTimeout);
    // The passes start an hour after the stored heartbeats.
    clock_->Advance(1h);
  }

  ServerStartedEvent Stale(std::string name, Strings urls) {
    auto s = ServerRecord(name + "-id", name, std::move(urls));
    s.LastHeartbeat = FixedTime();
    return s;
  }

  void Store(const std::vector<ServerStartedEvent>& servers) {
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->CacheServerList(bg_, servers));
    });
  }
  void Pass() {
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->CleanupStaleServers(bg_, kCutoff));
    });
  }
  Strings Listed() {
    return Run([&]() -> asio::awaitable<Strings> {
      Strings out;
      for (const auto& s : co_await cache_->ServerList(bg_)) out.push_back(s.Name);
      co_return out;
    });
  }
  std::optional<SystemTime> OwnHeartbeat(const std::string& name) {
    return Run([&]() -> asio::awaitable<std::optional<SystemTime>> {
      auto s = co_await cache_->Server(bg_, name);
      co_return s ? s->LastHeartbeat : std::nullopt;
    });
  }

  Upstreams upstreams_;
};

TEST_F(CacheCleanupTest, DeadServersAreMarkedThenRemovedAfterTheGracePeriod) {
  auto quorvex = Stale("quorvex", {upstreams_.URL("/down")});
  quorvex.IsQuorvexInstance = true;
  auto fresh = Stale("fresh", {upstreams_.URL("/down")});
  fresh.LastHeartbeat = clock_->Now() - 1min;
  Store({
      Stale("ok", {upstreams_.URL("/ok/mcp")}),   // "/mcp" replaced by "/health"
      Stale("gone", {upstreams_.URL("/gone")}),   // 404: alive
      Stale("down", {upstreams_.URL("/down/")}),  // trailing "/": "//health"; 503: dead
      Stale("slow", {upstreams_.URL("/slow")}),   // no answer in time: dead
      Stale("mixed", {upstreams_.URL("/down"), upstreams_.URL("/ok")}),  // one alive is enough
      quorvex,                                                           // never probed
      Stale("nourl", {}),                                                // never probed
      fresh,                                                             // not stale yet
  });
  const std::string listBefore = Get("proxy:servers:list");
  const SystemTime t0 = clock_->Now();

  Pass();
  EXPECT_EQ(upstreams_.Targets(),
            (std::multiset<std::string>{"/ok/health", "/gone/health", "/down//health",
                                        "/slow/health", "/down/health", "/ok/health"}));
  // Dead servers get the mark: RFC 3339 in local time, whole seconds, 15 minutes to live.
  for (const char* dead : {"down", "slow"}) {
    const std::string mark = Get(std::string("proxy:health_failure:") + dead);
    EXPECT_EQ(mark, common::FormatRFC3339Local(t0)) << dead;
    EXPECT_TRUE(mark.ends_with("+05:30")) << mark;
    EXPECT_EQ(common::ParseRFC3339(mark), t0);
    auto ttl = TTLSeconds(std::string("proxy:health_failure:") + dead);
    EXPECT_GT(ttl, 890);
    EXPECT_LE(ttl, 900);
  }
  // Live ones get a fresh heartbeat on their own key only.
  for (const char* alive : {"ok", "gone", "mixed"}) {
    EXPECT_EQ(Get(std::string("proxy:health_failure:") + alive), "<missing>");
    EXPECT_EQ(OwnHeartbeat(alive), t0) << alive;
  }
  EXPECT_EQ(OwnHeartbeat("down"), FixedTime());
  EXPECT_EQ(Get("proxy:servers:list"), listBefore);
  EXPECT_TRUE(Problems().empty()) << ::testing::PrintToString(Problems());

  // Five minutes on: still within the grace period; the mark keeps its first time.
  clock_->Advance(5min);
  Pass();
  EXPECT_EQ(Get("proxy:health_failure:down"), common::FormatRFC3339Local(t0));
  EXPECT_EQ(Listed().size(), 8u);
  EXPECT_TRUE(Logged("Cache cleanup completed").empty());

  // Ten minutes after the mark: removed, with the mark.
  clock_->Advance(5min);
  Pass();
  EXPECT_EQ(Listed(), (Strings{"ok", "gone", "mixed", "quorvex", "nourl", "fresh"}));
  EXPECT_EQ(Get("proxy:health_failure:down"), "<missing>");
  EXPECT_EQ(Get("proxy:health_failure:slow"), "<missing>");
  EXPECT_EQ(Get("proxy:servers:down"), "<missing>");
  Strings removing;
  for (const auto& e : Logged("Removing stale server from cache - grace period expired")) {
    EXPECT_EQ(Field(e, "level"), "warn");
    removing.push_back(Field(e, "server_name"));
  }
  EXPECT_EQ(removing, (Strings{"down", "slow"}));
  auto completed = Logged("Cache cleanup completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(Field(completed[0], "removed_servers"), "2");
  // Heartbeats refreshed by the probes never reach the list, so "ok" is probed on every pass.
  EXPECT_EQ(upstreams_.Targets().count("/ok/health"), 6u);
}

TEST_F(CacheCleanupTest, AServerThatAnswersAgainLosesItsMark) {
  Store({Stale("flip", {upstreams_.URL("/flip")})});
  Pass();
  EXPECT_NE(Get("proxy:health_failure:flip"), "<missing>");

  upstreams_.SetFlip(200);
  clock_->Advance(11min);
  Pass();
  EXPECT_EQ(Get("proxy:health_failure:flip"), "<missing>");
  EXPECT_EQ(OwnHeartbeat("flip"), clock_->Now());
  EXPECT_EQ(Listed(), Strings{"flip"});

  // Failing again starts a new grace period from the new mark.
  upstreams_.SetFlip(503);
  clock_->Advance(5min);
  Pass();
  EXPECT_EQ(Get("proxy:health_failure:flip"), common::FormatRFC3339Local(clock_->Now()));
  clock_->Advance(9min);
  Pass();
  EXPECT_EQ(Listed(), Strings{"flip"});
}

TEST_F(CacheCleanupTest, AnUnreadableMarkIsLoggedAndOverwritten) {
  Store({Stale("down", {upstreams_.URL("/down")})});
  Set("proxy:health_failure:down", "yesterday");
  Pass();
  auto logged = Logged("Failed to parse health failure timestamp");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(Field(logged[0], "level"), "error");
  EXPECT_EQ(Field(logged[0], "server"), "down");
  EXPECT_EQ(Get("proxy:health_failure:down"), common::FormatRFC3339Local(clock_->Now()));
  EXPECT_EQ(Listed(), Strings{"down"});
}

// The pass reads the list, probes for a while, then removes. A start event that moves the server
// to a new endpoint meanwhile must win: the entry is no longer the one probed, so it stays with
// everything its start event stored.
TEST_F(CacheCleanupTest, AServerMovedWhileItWasProbedIsKept) {
  auto probed = Stale("moving", {upstreams_.URL("/held")});
  Store({probed, Stale("other", {upstreams_.URL("/ok")})});
  Set("proxy:health_failure:moving", common::FormatRFC3339Local(clock_->Now() - 11min));
  Set("proxy:tools:list", R"([{"name":"t","server_name":"moving"}])");
  Set("proxy:templates:moving-id", R"({"secrets":[]})");

  auto pass =
      asio::co_spawn(pool_.Context(1), cache_->CleanupStaleServers(bg_, kCutoff), asio::use_future);
  for (int i = 0; i < 500 && upstreams_.Targets().count("/held/health") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(upstreams_.Targets().count("/held/health"), 1u);
  // The start event of the server restarted on a new port, while its old endpoint is probed.
  auto moved = probed;
  moved.EndpointURLs.push_back(upstreams_.URL("/new"));
  moved.LastHeartbeat = clock_->Now();
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->UpdateServerList(bg_, [&](auto& servers) {
      for (auto& s : servers) {
        if (s.Name == "moving") s = moved;
      }
      return true;
    }));
  });
  upstreams_.Held().Open();
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(pass.get());

  EXPECT_EQ(Listed(), (Strings{"moving", "other"}));
  EXPECT_EQ(Get("proxy:servers:moving"), common::json::Marshal(model::ToJson(moved)));
  EXPECT_EQ(Get("proxy:tools:list"), R"([{"name":"t","server_name":"moving"}])");
  EXPECT_EQ(Get("proxy:templates:moving-id"), R"({"secrets":[]})");
  EXPECT_EQ(Get("proxy:health_failure:moving"), "<missing>");
  EXPECT_EQ(Logged("Stale server changed meanwhile, keeping it").size(), 1u);
  EXPECT_TRUE(Logged("Cache cleanup completed").empty());
}

// A pass whose context ends stops between two servers: the server whose probe was cut short is
// judged by nothing (no failure mark), and the servers after it are not probed.
TEST_F(CacheCleanupTest, APassStopsWhenItsContextEnds) {
  cache_ = NewCache(redis_, 60s);
  Store({Stale("first", {upstreams_.URL("/held")}), Stale("second", {upstreams_.URL("/down")})});
  const std::string listBefore = Get("proxy:servers:list");
  auto [ctx, cancel] = bg_.WithCancel();
  auto pass =
      asio::co_spawn(pool_.Context(1), cache_->CleanupStaleServers(ctx, kCutoff), asio::use_future);
  for (int i = 0; i < 500 && upstreams_.Targets().empty(); ++i) std::this_thread::sleep_for(10ms);
  cancel();
  // Long before the probe's own 60-second limit.
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(pass.get());
  upstreams_.Held().Open();
  EXPECT_EQ(upstreams_.Targets(), (std::multiset<std::string>{"/held/health"}));
  EXPECT_EQ(Get("proxy:health_failure:first"), "<missing>");
  EXPECT_EQ(Get("proxy:health_failure:second"), "<missing>");
  EXPECT_EQ(Get("proxy:servers:list"), listBefore);
}

}  // namespace
}  // namespace quorvex::proxy::service::testing
