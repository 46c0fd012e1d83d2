// The bindings of upstream sessions to client sessions in Redis: compare-and-set, the end of a
// client session, and the claim of expired ones.
#include "proxy/service/upstream/session_bindings.hpp"

#include <gmock/gmock.h>

#include "proxy/service/registry/cache_test_fixture.hpp"

namespace quorvex::proxy::service::upstream {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = BindOutcome::Kind;

class SessionBindingsTest : public service::testing::CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    if (redis_) bindings_ = std::make_shared<SessionBindings>(redis_);
  }
  // A client session key that lives `ttl` (none: for good).
  void Client(const std::string& id, std::optional<std::chrono::milliseconds> ttl = 1h) {
    Set("session:" + id, "{}");
    if (ttl) {
      Run([&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await redis_->Expire(bg_, "session:" + id, *ttl));
      });
    }
  }
  BindOutcome Bind(const std::string& client, const Binding& b,
                   const std::optional<Binding>& expected = std::nullopt) {
    return Run([&]() -> asio::awaitable<BindOutcome> {
      auto r = co_await bindings_->Bind(bg_, client, BindingField(b.ServerID, b.URL), b, expected);
      EXPECT_TRUE(r.ok()) << r.error().Message();
      co_return r.ok() ? *r : BindOutcome{};
    });
  }
  std::optional<Binding> Get(const std::string& client, const Binding& b) {
    return Run([&]() -> asio::awaitable<std::optional<Binding>> {
      auto r = co_await bindings_->Get(bg_, client, BindingField(b.ServerID, b.URL));
      co_return r.ok() ? *r : std::nullopt;
    });
  }
  std::vector<ExpiredBindings> Claim(std::chrono::system_clock::time_point now) {
    return Run([&]() -> asio::awaitable<std::vector<ExpiredBindings>> {
      auto r = co_await bindings_->ClaimExpired(bg_, now);
      EXPECT_TRUE(r.ok()) << r.error().Message();
      co_return r.ok() ? *r : std::vector<ExpiredBindings>{};
    });
  }
  std::shared_ptr<SessionBindings> bindings_;
};

const Binding kA{"srv-a", "http://a/mcp", "up-1", ""};
const Binding kA2{"srv-a", "http://a/mcp", "up-2", "fp-2"};
const Binding kB{"srv-b", "http://b/mcp", "up-3", ""};

TEST_F(SessionBindingsTest, BindsByCompareAndSet) {
  Client("c1");
  EXPECT_EQ(Bind("c1", kA).Result, Kind::Bound);
  EXPECT_EQ(Get("c1", kA), kA);

  // Another process bound first: the loser learns what is there and stores nothing.
  auto lost = Bind("c1", kA2);
  EXPECT_EQ(lost.Result, Kind::Lost);
  EXPECT_EQ(lost.Current, kA);
  EXPECT_EQ(Get("c1", kA), kA);

  // Replacing what is there names it.
  EXPECT_EQ(Bind("c1", kA2, kA).Result, Kind::Bound);
  EXPECT_EQ(Get("c1", kA), kA2);
  // A replacement based on a binding that is gone meanwhile loses.
  EXPECT_EQ(Bind("c1", kA, kA).Result, Kind::Lost);

  // Instances of servers are bound apart.
  EXPECT_EQ(Bind("c1", kB).Result, Kind::Bound);
  auto all = Run([&]() { return bindings_->All(bg_, "c1"); });
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(SessionBindingsTest, NothingIsBoundToAClientSessionThatIsGone) {
  EXPECT_EQ(Bind("gone", kA).Result, Kind::ClientGone);
  EXPECT_EQ(Get("gone", kA), std::nullopt);
  EXPECT_THAT(KeysMatching("session_upstreams:*"), IsEmpty());
}

TEST_F(SessionBindingsTest, TheBindingsOutliveTheirSessionByTheMarginAndNoLonger) {
  Client("c1", 10min);
  Bind("c1", kA);
  const auto ttl = TTLSeconds("session_upstreams:c1");
  const auto want = std::chrono::duration_cast<std::chrono::seconds>(10min + kBindingsMargin);
  EXPECT_LE(ttl, want.count());
  EXPECT_GT(ttl, want.count() - 5);

  // A session kept for good keeps its bindings for good, and the sweep never looks at it.
  Client("c2", std::nullopt);
  Bind("c2", kB);
  EXPECT_EQ(TTLSeconds("session_upstreams:c2"), -1);
  EXPECT_THAT(Claim(std::chrono::system_clock::now() + 100h), IsEmpty());
}

TEST_F(SessionBindingsTest, TakeAllEndsEveryBindingOfTheSession) {
  Client("c1");
  Bind("c1", kA);
  Bind("c1", kB);
  auto taken = Run([&]() { return bindings_->TakeAll(bg_, "c1"); });
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->size(), 2u);
  EXPECT_EQ(Get("c1", kA), std::nullopt);
  // Nothing is left for the sweep either.
  EXPECT_THAT(Claim(std::chrono::system_clock::now() + 2h), IsEmpty());
}

TEST_F(SessionBindingsTest, TheSweepClaimsExpiredSessionsOnceAndMovesLiveOnesOn) {
  Client("live", 2h);
  Client("expired", 1h);
  Bind("live", kA);
  Bind("expired", kB);
  // Used again meanwhile: its key lives on, so the claim at its first score moves it on.
  Client("expired", 3h);
  const auto later = std::chrono::system_clock::now() + 90min;
  EXPECT_THAT(Claim(later), IsEmpty());
  EXPECT_EQ(Get("expired", kB), kB);

  // Now it is gone: one claim gets it, the next finds nothing; the live one stays.
  Run([&]() -> asio::awaitable<void> {
    auto removed = co_await redis_->Del(bg_, {"session:expired"});
    CO_ASSERT_TRUE(removed.ok() && *removed == 1);
  });
  const auto muchLater = std::chrono::system_clock::now() + 5h;
  auto claimed = Claim(muchLater);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].ClientSessionID, "expired");
  EXPECT_THAT(claimed[0].Bindings, ElementsAre(kB));
  EXPECT_THAT(Claim(muchLater), IsEmpty());
  EXPECT_EQ(Get("live", kA), kA);
}

}  // namespace
}  // namespace quorvex::proxy::service::upstream
