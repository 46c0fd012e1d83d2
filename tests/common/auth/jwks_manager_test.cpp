#include "common/auth/jwks_manager.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/runtime/io_pool.hpp"
#include "fake_key_set_fetcher.hpp"
#include "support/jwt_mint.hpp"
#include "support/run_sync.hpp"

namespace quorvex::common::auth {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using quorvex::testing::KeySetDocument;
using quorvex::testing::RsaTestKey;
using testing::FakeKeySetFetcher;

class JWKSManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Start(); }

  std::shared_ptr<JWKSManager> Build(Nanos ttl, Nanos refetch = JWKSManager::kRefetchInterval) {
    auto fetcher = fetcher_;
    return NewJWKSManager(
        "https://idp.test", ttl, [fetcher](Nanos) { return fetcher; }, refetch);
  }
  Result<RSAPublicKey> Lookup(JWKSManager& m, std::string kid) {
    return quorvex::testing::RunOn(pool_.Context(0),
                                   m.PublicKey(Context::Background(), std::move(kid)));
  }

  runtime::IoPool pool_{1};
  std::shared_ptr<FakeKeySetFetcher> fetcher_ = std::make_shared<FakeKeySetFetcher>();
};

TEST_F(JWKSManagerTest, StoresOnlyRsaKeysThatConvert) {
  auto badModulus = RsaTestKey::Shared(0).JWK("bad-n");
  badModulus["n"] = "not+base64";
  auto rsaTyped = RsaTestKey::Shared(1).JWK("wrong-case");
  rsaTyped["kty"] = "rsa";
  json::object ec{{"kty", "EC"}, {"kid", "ec1"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}};
  auto forEncryption = RsaTestKey::Shared(1).JWK("enc");
  forEncryption["use"] = "enc";
  forEncryption["alg"] = "RSA-OAEP";
  fetcher_->Serve(200, KeySetDocument({badModulus, rsaTyped, ec, RsaTestKey::Shared(0).JWK("k1"),
                                       forEncryption}));

  auto m = Build(1h);
  auto key = Lookup(*m, "k1");
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_NE(key->get(), nullptr);
  // "use" and "alg" are not looked at.
  EXPECT_TRUE(m->CachedKey("enc"));
  EXPECT_EQ(m->CacheSize(), 2u);
  for (const char* skipped : {"bad-n", "wrong-case", "ec1"}) {
    SCOPED_TRACE(skipped);
    auto r = Lookup(*m, skipped);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), fmt::format("key with ID {} not found in JWKS", skipped));
  }
}

TEST_F(JWKSManagerTest, HitsShareTheCachedKey) {
  fetcher_->Serve(200, KeySetDocument({RsaTestKey::Shared(0).JWK("k1")}));
  auto m = Build(1h);
  EXPECT_EQ(m->CachedKey("k1"), nullptr);
  auto first = Lookup(*m, "k1");
  ASSERT_TRUE(first.ok());
  auto second = Lookup(*m, "k1");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(m->CachedKey("k1").get(), first->get());
  EXPECT_EQ(fetcher_->Calls(), 1);
}

TEST_F(JWKSManagerTest, CleanupDropsOnlyExpiredEntries) {
  fetcher_->Serve(
      200, KeySetDocument({RsaTestKey::Shared(0).JWK("k1"), RsaTestKey::Shared(1).JWK("k2")}));
  auto shortLived = Build(1ms);
  auto longLived = Build(1h);
  ASSERT_TRUE(Lookup(*shortLived, "k1").ok());
  ASSERT_TRUE(Lookup(*longLived, "k1").ok());
  std::this_thread::sleep_for(5ms);
  // Expired entries stay counted until cleaned, but are no longer served.
  EXPECT_EQ(shortLived->CacheSize(), 2u);
  EXPECT_EQ(shortLived->CachedKey("k1"), nullptr);
  shortLived->CleanupExpiredKeys();
  longLived->CleanupExpiredKeys();
  EXPECT_EQ(shortLived->CacheSize(), 0u);
  EXPECT_EQ(longLived->CacheSize(), 2u);
}

TEST_F(JWKSManagerTest, FailedFetchKeepsTheCache) {
  fetcher_->Serve(200, KeySetDocument({RsaTestKey::Shared(0).JWK("k1")}));
  auto m = Build(1h, Nanos::zero());
  ASSERT_TRUE(Lookup(*m, "k1").ok());
  fetcher_->Serve(503, "");
  auto r = Lookup(*m, "k2");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to fetch JWKS: JWKS endpoint returned status 503");
  EXPECT_EQ(m->CacheSize(), 1u);
  EXPECT_TRUE(m->CachedKey("k1"));
}

TEST_F(JWKSManagerTest, MissesWithinTheIntervalAreAnsweredFromTheLastFetch) {
  fetcher_->Serve(200, KeySetDocument({RsaTestKey::Shared(0).JWK("k1")}));
  // The interval leaves room for a loaded machine: the lookups up to the first check of "k2"
  // must all fall within it.
  auto m = Build(1h, 3s);
  for (int i = 0; i < 100; ++i) {
    auto kid = "forged-" + std::to_string(i);
    auto r = Lookup(*m, kid);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), fmt::format("key with ID {} not found in JWKS", kid));
  }
  EXPECT_EQ(fetcher_->Calls(), 1);
  EXPECT_TRUE(Lookup(*m, "k1").ok());

  // The provider adds "k2": found by the first miss after the interval, not before.
  fetcher_->Serve(
      200, KeySetDocument({RsaTestKey::Shared(0).JWK("k1"), RsaTestKey::Shared(1).JWK("k2")}));
  EXPECT_FALSE(Lookup(*m, "k2").ok());
  std::this_thread::sleep_for(3100ms);
  EXPECT_TRUE(Lookup(*m, "k2").ok());
  EXPECT_EQ(fetcher_->Calls(), 2);

  // Clearing the cache lets the next miss fetch at once.
  m->ClearCache();
  EXPECT_TRUE(Lookup(*m, "k1").ok());
  EXPECT_EQ(fetcher_->Calls(), 3);
}

// A client that sends a made-up key ID and leaves at once cancels its request: the fetch it set
// off still counts, or such clients could make the proxy fetch the key set without end.
TEST_F(JWKSManagerTest, AFetchWhoseCallerLeftStillCountsAgainstTheInterval) {
  fetcher_->Serve(200, KeySetDocument({RsaTestKey::Shared(0).JWK("k1")}));
  fetcher_->SetDelay(200ms);
  auto m = Build(1h, 10s);
  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    auto lookup = quorvex::testing::Launch(pool_.Context(0), m->PublicKey(ctx, "forged"));
    std::this_thread::sleep_for(50ms);
    cancel();  // the client is gone while the key set is fetched
    ASSERT_EQ(lookup.wait_for(5s), std::future_status::ready);
    (void)lookup.get();
  }
  EXPECT_EQ(fetcher_->Calls(), 1);
  // And the set it fetched serves the real key.
  EXPECT_TRUE(Lookup(*m, "k1").ok());
  EXPECT_EQ(fetcher_->Calls(), 1);
}

// A lookup on another thread while a fetched set's keys are still being converted waits for them:
// the fetch counts as made only together with its keys. Counted before them, it answered such a
// lookup "not found" from a set that held the key (seen as a 401 for a valid token under load).
TEST_F(JWKSManagerTest, ALookupWhileTheFetchedKeysAreConvertedWaitsForThem) {
  // Enough keys that their conversion takes a while.
  std::vector<json::object> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(RsaTestKey::Shared(0).JWK("k" + std::to_string(i)));
  fetcher_->Serve(200, KeySetDocument(keys));
  auto m = Build(1h, 10s);
  runtime::IoPool other{1};
  other.Start();
  auto first =
      quorvex::testing::Launch(pool_.Context(0), m->PublicKey(Context::Background(), "k0"));
  while (fetcher_->Calls() == 0) std::this_thread::sleep_for(100us);
  // Lookups every half millisecond until the keys are in, so that some arrive while they are
  // converted.
  std::vector<std::future<std::optional<Result<RSAPublicKey>>>> during;
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (m->CacheSize() == 0 && std::chrono::steady_clock::now() < giveUp) {
    during.push_back(
        quorvex::testing::Launch(other.Context(0), m->PublicKey(Context::Background(), "k2999")));
    std::this_thread::sleep_for(500us);
  }
  for (auto& f : during) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto key = f.get();
    EXPECT_TRUE(key->ok()) << key->error().Message();
  }
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  auto firstKey = first.get();
  EXPECT_TRUE(firstKey->ok());
  EXPECT_EQ(fetcher_->Calls(), 1);
  other.Stop();
}

}  // namespace
}  // namespace quorvex::common::auth
