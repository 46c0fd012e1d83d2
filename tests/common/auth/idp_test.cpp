/*
 * Checks token validation from minted token to returned claims, with a fake key-set endpoint in
 * place of the identity provider. Tokens are signed with one of two shared RSA keys and passed to
 * a provider made by NewAuthProvider; the tests compare the result, the error text and the number
 * of fetches. The fixture's providers share one fetcher, so a test sets the endpoint's answer
 * before the validation that should see it, and the call count runs on across providers. Key
 * lifetimes, refetch intervals and token expiry run on real time, so the order of sleeps and
 * validations matters.
 */
#include "common/auth/idp.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <thread>

#include "common/auth/base64url.hpp"
#include "common/auth/errors.hpp"
#include "common/auth/user_context.hpp"
#include "common/runtime/io_pool.hpp"
#include "fake_key_set_fetcher.hpp"
#include "support/jwt_mint.hpp"
#include "support/run_sync.hpp"

namespace quorvex::common::auth {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using quorvex::testing::KeySetDocument;
using quorvex::testing::Launch;
using quorvex::testing::MintToken;
using quorvex::testing::RsaTestKey;
using quorvex::testing::RunOn;
using quorvex::testing::TokenAlg;
using quorvex::testing::UnixIn;
using testing::FakeKeySetFetcher;

constexpr char kIssuer[] = "https://idp.test/realms/quorvex";
// Prefix of errors raised while the key for a token is being chosen: a refused algorithm, a bad
// key ID or a failed lookup. Signature, expiry, issuer and audience errors do not carry it, so an
// expected message also pins the stage at which the token was refused.
constexpr char kKeyChain[] =
    "failed to parse token: token is unverifiable: error while executing keyfunc: ";

const RsaTestKey& KeyA() {
  return RsaTestKey::Shared(0);
}
const RsaTestKey& KeyB() {
  return RsaTestKey::Shared(1);
}

// Built anew on each call, so "exp" lies an hour after the call and not after the start of the
// test run.
json::object GoodClaims() {
  return {{"iss", kIssuer},
          {"sub", "subject-1"},
          {"aud", json::array{"quorvex-proxy"}},
          {"exp", UnixIn(3600)}};
}

// Works on its own copy of the claims. A name already present is replaced and a new one is added:
// With(GoodClaims(), {{"aud", "x"}}) swaps the audience and keeps "iss", "sub" and "exp".
json::object With(json::object base, const json::object& changes) {
  for (const auto& m : changes) base[m.key()] = m.value();
  return base;
}

json::object Without(json::object base, std::string_view key) {
  base.erase(key);
  return base;
}

// The key ID in the header and the signing key are chosen separately. That lets a test name "k1"
// while signing with key B, which gives a well-formed token whose signature does not match the
// published key.
std::string Signed(const json::object& claims, std::string_view kid = "k1",
                   TokenAlg alg = TokenAlg::RS256, const RsaTestKey& key = KeyA()) {
  return MintToken(alg, key, {{"kid", kid}}, claims);
}

// A validator over a fake key-set endpoint that publishes key A as "k1".
class IdpTest : public ::testing::Test {
 protected:
  // The pool has to run before a coroutine can be waited for. Without the Serve call the fetcher
  // would give its default answer, a 404, and key lookups would fail. Serving does not count as a
  // fetch, so tests start from zero calls.
  void SetUp() override {
    pool_.Start();
    fetcher_->Serve(200, KeySetDocument({KeyA().JWK("k1")}));
  }

  // The factory ignores the timeout it is given and hands out the fixture's fetcher, which it
  // holds by shared ownership. The cast back to IDP gives the tests the cache counters and
  // PublicKey. The check is an EXPECT because a gtest ASSERT cannot be used in a function that
  // returns a value.
  std::shared_ptr<IDP> Build(IDP settings) {
    auto fetcher = fetcher_;
    auto provider = NewAuthProvider(settings, [fetcher](Nanos) { return fetcher; });
    EXPECT_TRUE(provider.ok()) << provider.error().Message();
    return std::dynamic_pointer_cast<IDP>(*provider);
  }
  // Chosen when the arguments are durations or absent. It configures two audiences, so tests can
  // show that matching the second one is enough.
  std::shared_ptr<IDP> Build(Nanos ttl = 1h, Nanos refetch = JWKSManager::kRefetchInterval) {
    IDP s;
    s.Name = "keycloak";
    s.Issuer = kIssuer;
    s.Audience = {"quorvex-proxy", "account"};
    s.CacheTTL = ttl;
    s.KeyRefetchInterval = refetch;
    return Build(s);
  }

  // Blocks the test thread until the validation has finished, so successive calls never overlap;
  // tests that need overlap use Launch instead. The background context has no deadline, which
  // leaves the client timeout as the limit on a fetch.
  Result<Claims> Validate(const IDP& idp, const std::string& token) {
    return RunOn(pool_.Context(0), idp.ValidateToken(Context::Background(), token));
  }

  // Two contexts, so that the concurrent tests can spread their callers over both with i % 2.
  runtime::IoPool pool_{2};
  std::shared_ptr<FakeKeySetFetcher> fetcher_ = std::make_shared<FakeKeySetFetcher>();
};

TEST_F(IdpTest, NewAuthProviderRequiresIssuerAndAudience) {
  auto never = [](Nanos) -> std::shared_ptr<KeySetFetcher> { return nullptr; };
  // Each of the two records lacks exactly one required setting. The text says which one, while the
  // shared sentinel lets a caller recognise a configuration error without reading the text.
  IDP noIssuer;
  noIssuer.Audience = {"a"};
  auto r = NewAuthProvider(noIssuer, never);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "IDP configuration error: issuer is required");
  EXPECT_TRUE(Is(r.error(), ErrIDPConfig));

  IDP noAudience;
  noAudience.Issuer = kIssuer;
  r = NewAuthProvider(noAudience, never);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "IDP configuration error: at least one audience is required");
  EXPECT_TRUE(Is(r.error(), ErrIDPConfig));
}

TEST_F(IdpTest, NewAuthProviderKeepsIdentityOnlyAndPicksFetchTimeout) {
  struct Case {
    Nanos ttl;
    Nanos timeout;
  };
  // The expected timeout is half the key lifetime but at least 10s, as long as the lifetime is
  // under 60s; from 60s on, and for zero or negative lifetimes, it is 60s. So 20s gives 10s, 30s
  // gives 15s and 59s gives 29.5s, while 1s is raised to 10s. The 59s and 60s rows pin the jump at
  // the boundary.
  const Case cases[] = {{0s, 60s},  {-5s, 60s},     {1s, 10s},  {20s, 10s}, {30s, 15s},
                        {50s, 25s}, {59s, 29500ms}, {60s, 60s}, {1h, 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(FormatDuration(c.ttl));
    IDP s;
    s.Name = "keycloak";
    s.Issuer = kIssuer;
    s.Audience = {"quorvex-proxy"};
    s.CacheTTL = c.ttl;
    s.ServerURL = "https://idp.test";
    s.ClientID = "proxy";
    s.ClientSecret = "s3cret";
    s.IsDebug = true;
    // Stays empty if the factory is never called, so the comparison below fails in that case too
    // instead of matching some default duration.
    std::optional<Nanos> seen;
    auto provider = NewAuthProvider(s, [&](Nanos t) {
      seen = t;
      return fetcher_;
    });
    ASSERT_TRUE(provider.ok());
    EXPECT_EQ(seen, c.timeout);
    EXPECT_EQ((*provider)->GetName(), "keycloak");
    EXPECT_EQ((*provider)->GetIssuer(), kIssuer);
    EXPECT_EQ((*provider)->GetAudience(), std::vector<std::string>{"quorvex-proxy"});
    auto idp = std::dynamic_pointer_cast<IDP>(*provider);
    ASSERT_NE(idp, nullptr);
    // The key-set address is the issuer followed by a fixed path; the ServerURL set above plays no
    // part in it.
    EXPECT_EQ(idp->JWKSURI(), std::string(kIssuer) + "/protocol/openid-connect/certs");
    // These four settings were filled in above, so finding them empty or false shows that the
    // provider does not carry them over from the record it was built from.
    EXPECT_TRUE(idp->ClientSecret.empty());
    EXPECT_TRUE(idp->ClientID.empty());
    EXPECT_TRUE(idp->ServerURL.empty());
    EXPECT_FALSE(idp->IsDebug);
  }
}

TEST_F(IdpTest, ValidatesTokensInOrder) {
  struct Case {
    const char* name;
    std::string token;
    std::string error;  // empty: accepted
    // Read only for refused tokens. It checks that the cause can still be matched with Is after
    // the message has been wrapped.
    Error sentinel = {};
  };
  std::string good = Signed(GoodClaims());
  auto dot = good.find('.');
  auto dot2 = good.find('.', dot + 1);
  // Keeps the header and the signature and replaces the payload between them. For "h.p.s" the dots
  // are at 1 and 3, so the kept pieces are "h." and ".s". The new payload is valid JSON with
  // acceptable claims, which leaves the signature as the only reason to refuse it.
  std::string tampered = good.substr(0, dot + 1) +
                         Base64URLEncode(json::serialize(With(GoodClaims(), {{"sub", "admin"}}))) +
                         good.substr(dot2);
  const std::string iss = kIssuer;
  // Accepted tokens come first. They show that "exp" may be missing, that a future "iat" is no
  // obstacle, and that one configured audience in "aud" or "azp" is enough. An "exp" only five
  // seconds past is already refused. Algorithm and key ID errors carry the key prefix, even for
  // PS256, which also uses an RSA key.
  const Case cases[] = {
      {"RS256", good, ""},
      {"RS384", Signed(GoodClaims(), "k1", TokenAlg::RS384), ""},
      {"RS512", Signed(GoodClaims(), "k1", TokenAlg::RS512), ""},
      {"no exp", Signed(Without(GoodClaims(), "exp")), ""},
      {"iat in the future", Signed(With(GoodClaims(), {{"iat", UnixIn(600)}})), ""},
      {"aud as one string", Signed(With(GoodClaims(), {{"aud", "quorvex-proxy"}})), ""},
      {"second configured audience",
       Signed(With(GoodClaims(), {{"aud", json::array{"x", "account"}}})), ""},
      {"audience rescued by azp",
       Signed(With(GoodClaims(), {{"aud", json::array{"other"}}, {"azp", "quorvex-proxy"}})), ""},
      {"azp without aud", Signed(With(Without(GoodClaims(), "aud"), {{"azp", "account"}})), ""},
      {"expired", Signed(With(GoodClaims(), {{"exp", UnixIn(-5)}})),
       "failed to parse token: token has invalid claims: token is expired", ErrTokenExpired},
      {"not valid yet", Signed(With(GoodClaims(), {{"nbf", UnixIn(300)}})),
       "failed to parse token: token has invalid claims: token is not valid yet",
       ErrTokenNotValidYet},
      {"wrong issuer", Signed(With(GoodClaims(), {{"iss", "https://evil.test"}})),
       "IDP token is invalid: invalid issuer, expected " + iss + " got https://evil.test",
       ErrIDPTokenInvalid},
      {"issuer with an extra slash", Signed(With(GoodClaims(), {{"iss", iss + "/"}})),
       "IDP token is invalid: invalid issuer, expected " + iss + " got " + iss + "/",
       ErrIDPTokenInvalid},
      {"audience mismatch", Signed(With(GoodClaims(), {{"aud", json::array{"other"}}})),
       "IDP token is invalid: invalid audience", ErrIDPTokenInvalid},
      {"azp not configured either",
       Signed(With(GoodClaims(), {{"aud", json::array{"other"}}, {"azp", "other"}})),
       "IDP token is invalid: invalid audience", ErrIDPTokenInvalid},
      {"alg none", Signed(GoodClaims(), "k1", TokenAlg::None),
       std::string(kKeyChain) + "unexpected signing method: none", ErrTokenUnverifiable},
      {"HS256", Signed(GoodClaims(), "k1", TokenAlg::HS256),
       std::string(kKeyChain) + "unexpected signing method: HS256", ErrTokenUnverifiable},
      {"ES256", Signed(GoodClaims(), "k1", TokenAlg::ES256),
       std::string(kKeyChain) + "unexpected signing method: ES256", ErrTokenUnverifiable},
      {"PS256", Signed(GoodClaims(), "k1", TokenAlg::PS256),
       std::string(kKeyChain) + "unexpected signing method: PS256", ErrTokenUnverifiable},
      {"no alg",
       MintToken(TokenAlg::RS256, KeyA(), {{"kid", "k1"}, {"alg", nullptr}}, GoodClaims()),
       std::string(kKeyChain) + "unexpected signing method: <nil>", ErrTokenUnverifiable},
      {"no kid", MintToken(TokenAlg::RS256, KeyA(), {}, GoodClaims()),
       std::string(kKeyChain) + "token missing key ID (kid) in header", ErrTokenUnverifiable},
      {"kid not a string", MintToken(TokenAlg::RS256, KeyA(), {{"kid", 7}}, GoodClaims()),
       std::string(kKeyChain) + "key ID (kid) is not a string", ErrTokenUnverifiable},
      {"tampered payload", tampered,
       "failed to parse token: token signature is invalid: verification error",
       ErrTokenSignatureInvalid},
      {"signed by another key", Signed(GoodClaims(), "k1", TokenAlg::RS256, KeyB()),
       "failed to parse token: token signature is invalid: verification error",
       ErrTokenSignatureInvalid},
      {"not a token", "abc",
       "failed to parse token: token is malformed: token contains an invalid number of segments",
       ErrTokenMalformed},
  };

  auto idp = Build();
  // Fetches "k1" before the loop, so the count is already 1 when the first case runs. If the count
  // is still 1 at the end, no case caused a fetch, whatever the order of the table.
  ASSERT_TRUE(RunOn(pool_.Context(0), idp->PublicKey(Context::Background(), "k1")).ok());
  ASSERT_EQ(fetcher_->Calls(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Validate(*idp, c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->Issuer, kIssuer);
      // The tokens carry only "sub", so this also checks that the user ID is filled from the
      // subject.
      EXPECT_EQ(r->UserID, "subject-1");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(Is(r.error(), c.sentinel));
    }
  }
  // Every key was served from the cache; refused tokens never reach the key-set endpoint.
  EXPECT_EQ(fetcher_->Calls(), 1);
}

TEST_F(IdpTest, ConfiguredIssuerIsMatchedByteForByte) {
  IDP s;
  // Here the extra slash is in the settings and not in the token. The fake answers whatever
  // address it is asked for, so the key is still found and the refusal comes from the issuer
  // comparison.
  s.Issuer = std::string(kIssuer) + "/";
  s.Audience = {"quorvex-proxy"};
  auto idp = Build(s);
  auto r = Validate(*idp, Signed(GoodClaims()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "IDP token is invalid: invalid issuer, expected " +
                                     std::string(kIssuer) + "/ got " + kIssuer);
}

TEST_F(IdpTest, ClaimsBecomeTheUserOfTheRequest) {
  auto idp = Build();
  auto claims = With(GoodClaims(), {{"preferred_username", "alice"},
                                    {"email", "alice@example.com"},
                                    {"roles", json::array{"admin"}},
                                    {"group", json::array{"team-a", "team-b"}},
                                    {"groups", json::array{"ignored"}},
                                    {"tenant_id", "t1"}});
  auto r = Validate(*idp, Signed(claims));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto ctx = WithClaims(Context::Background(), &*r);
  auto user = UserFromContext(ctx);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->ID, "subject-1");
  EXPECT_EQ(user->Username, "alice");
  EXPECT_EQ(user->Email, "alice@example.com");
  EXPECT_EQ(user->Roles, std::vector<std::string>{"admin"});
  // The user's groups come from the "group" claim; the differently named "groups" claim, present
  // in the same token, adds nothing.
  EXPECT_EQ(user->Groups, (std::vector<std::string>{"team-a", "team-b"}));
  EXPECT_EQ(user->TenantID, "t1");

  // With "groups" alone the token is still accepted but the group list stays empty, so "groups" is
  // not used as a fallback either.
  auto onlyGroups = Validate(*idp, Signed(With(GoodClaims(), {{"groups", json::array{"g"}}})));
  ASSERT_TRUE(onlyGroups.ok());
  EXPECT_TRUE(onlyGroups->Group.empty());
}

TEST_F(IdpTest, UnknownKeyIdFetchesTheSetOncePerInterval) {
  auto idp = Build(1h, 300ms);
  // Properly signed with key A, but under a key ID that the endpoint does not publish. The refusal
  // is therefore about the missing ID and not about the signature.
  auto token = Signed(GoodClaims(), "k9");
  auto want = std::string(kKeyChain) + "failed to get public key: key with ID k9 not found in JWKS";
  for (int i = 1; i <= 3; ++i) {
    auto r = Validate(*idp, token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_EQ(fetcher_->Calls(), 1) << "within the interval the first fetch answers";
  }
  // Outlasts the 300ms interval, so the next miss may fetch again. The three validations above
  // have to fit inside that interval for their count to stay at 1.
  std::this_thread::sleep_for(350ms);
  auto r = Validate(*idp, token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), want);
  EXPECT_EQ(fetcher_->Calls(), 2);
  // The fetches still cached the keys that the set does hold.
  EXPECT_EQ(idp->CacheSize(), 1u);
}

TEST_F(IdpTest, KeySetEndpointFailuresRejectTheToken) {
  const Error refused = NewError("connection refused");
  const Error eof = NewError("unexpected EOF");
  struct Case {
    const char* name;
    std::function<void(FakeKeySetFetcher&)> serve;
    std::string error;  // after "failed to get public key: failed to fetch JWKS: "
    Error cause = {};
  };
  const Case cases[] = {
      {"status 500", [](auto& f) { f.Serve(500, "oops"); }, "JWKS endpoint returned status 500"},
      {"transport", [&](auto& f) { f.Fail(refused); }, "failed to fetch JWKS: connection refused",
       refused},
      {"body", [&](auto& f) { f.Serve(200, "", eof); },
       "failed to read JWKS response: unexpected EOF", eof},
      {"not JSON", [](auto& f) { f.Serve(200, "<html>"); }, "failed to parse JWKS: "},
      {"keys not a list", [](auto& f) { f.Serve(200, R"({"keys":{}})"); },
       "failed to parse JWKS: \"keys\" must be a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve(*fetcher_);
    // A new provider for each case, built with an empty cache. A failed fetch stands for the whole
    // refetch interval, so a reused provider would answer the second case with the error of the
    // first.
    auto idp = Build();
    auto r = Validate(*idp, Signed(GoodClaims()));
    ASSERT_FALSE(r.ok());
    // The transport case yields "failed to fetch JWKS" twice in a row: once from this prefix and
    // once from its own text.
    auto prefix = std::string(kKeyChain) + "failed to get public key: failed to fetch JWKS: ";
    // Compares only the start of the message, because the "not JSON" case goes on with the
    // parser's own wording, which is not pinned here.
    EXPECT_EQ(r.error().Message().substr(0, prefix.size() + c.error.size()), prefix + c.error);
    // Cases with an underlying error must keep it reachable through the wrapping; for the status
    // and parse cases the cause is empty and there is nothing to match.
    if (c.cause) EXPECT_TRUE(Is(r.error(), c.cause));
    EXPECT_EQ(idp->CacheSize(), 0u);
  }
}

TEST_F(IdpTest, FetchAsksForJsonWithinTheTimeout) {
  // A key lifetime of 30s gives a client timeout of 15s, the value the bounds below rely on.
  auto idp = Build(30s);
  ASSERT_TRUE(Validate(*idp, Signed(GoodClaims())).ok());
  auto req = fetcher_->Last();
  EXPECT_EQ(req.url, std::string(kIssuer) + "/protocol/openid-connect/certs");
  EXPECT_EQ(req.headers.Get("Accept"), "application/json");
  EXPECT_EQ(req.headers.Get("User-Agent"), "quorvex-tools/1.0");
  ASSERT_TRUE(req.remaining.has_value());
  EXPECT_LE(*req.remaining, 15s);
  // The gap between 10s and 15s allows for a slow machine and still tells the halved timeout from
  // the 10s minimum.
  EXPECT_GT(*req.remaining, 10s);

  // A caller's earlier deadline wins over the client timeout.
  idp->ClearCache();
  // The cache had to be cleared first: with "k1" still held there would be no fetch, and Last
  // would return the request of the first validation.
  auto ctx = Context::Background().WithTimeout(2s);
  ASSERT_TRUE(RunOn(pool_.Context(0), idp->ValidateToken(ctx, Signed(GoodClaims()))).ok());
  EXPECT_LE(*fetcher_->Last().remaining, 2s);
}

TEST_F(IdpTest, UnbuildableRequestNeverReachesTheEndpoint) {
  IDP s;
  // The space in the host makes the request impossible to build, although NewAuthProvider accepts
  // the issuer. The token names a different issuer as well, but the key lookup fails first, as the
  // expected prefix shows.
  s.Issuer = "https://idp .test";
  s.Audience = {"quorvex-proxy"};
  auto idp = Build(s);
  auto r = Validate(*idp, Signed(GoodClaims()));
  ASSERT_FALSE(r.ok());
  auto prefix = std::string(kKeyChain) +
                "failed to get public key: failed to fetch JWKS: failed to create request: ";
  EXPECT_EQ(r.error().Message().substr(0, prefix.size()), prefix);
  EXPECT_EQ(fetcher_->Calls(), 0);
}

TEST_F(IdpTest, RotatedKeyIsFetchedOnceAndOldKeysLiveOn) {
  auto idp = Build(1h, 100ms);
  ASSERT_TRUE(Validate(*idp, Signed(GoodClaims(), "k1")).ok());
  EXPECT_EQ(fetcher_->Calls(), 1);

  // The provider rotates: only "k2" is published now.
  fetcher_->Serve(200, KeySetDocument({KeyB().JWK("k2")}));
  // Waits out the 100ms interval; before that, the miss on "k2" would be answered from the first
  // fetch and the new token refused.
  std::this_thread::sleep_for(150ms);
  auto rotated = Signed(GoodClaims(), "k2", TokenAlg::RS256, KeyB());
  for (int i = 0; i < 3; ++i) {
    auto r = Validate(*idp, rotated);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  EXPECT_EQ(fetcher_->Calls(), 2);
  // "k1" left the set but its entry lives until it expires.
  EXPECT_TRUE(Validate(*idp, Signed(GoodClaims(), "k1")).ok());
  EXPECT_EQ(fetcher_->Calls(), 2);
  // A fetch adds to the cached keys and does not replace them: "k1" from the first set and "k2"
  // from the second are both held.
  EXPECT_EQ(idp->CacheSize(), 2u);
}

TEST_F(IdpTest, ExpiredEntryIsFetchedAgain) {
  auto idp = Build(1ms);
  auto token = Signed(GoodClaims());
  ASSERT_TRUE(Validate(*idp, token).ok());
  EXPECT_EQ(fetcher_->Calls(), 1);
  // Five times the 1ms key lifetime. The same token is sent again, so the second fetch also shows
  // that having accepted a token before does not spare it the lookup of its key.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(Validate(*idp, token).ok());
  EXPECT_EQ(fetcher_->Calls(), 2);
}

TEST_F(IdpTest, ConcurrentMissesForOneKeyFetchOnce) {
  // Holds the first fetch open, so that other callers arrive while "k1" is still missing. Without
  // the delay, the later ones might simply find the key in the cache and the test would prove
  // little.
  fetcher_->SetDelay(50ms);
  auto idp = Build();
  auto token = Signed(GoodClaims());
  std::vector<std::future<std::optional<Result<Claims>>>> results;
  for (int i = 0; i < 32; ++i) {
    results.push_back(
        Launch(pool_.Context(i % 2), idp->ValidateToken(Context::Background(), token)));
  }
  for (auto& f : results) {
    auto r = *f.get();
    EXPECT_TRUE(r.ok()) << r.error().Message();
  }
  EXPECT_EQ(fetcher_->Calls(), 1);
}

TEST_F(IdpTest, MissesForUnknownKeysShareOneFetchPerInterval) {
  fetcher_->SetDelay(10ms);
  auto idp = Build(1h, 300ms);
  std::vector<std::future<std::optional<Result<Claims>>>> results;
  for (int i = 0; i < 6; ++i) {
    auto token = Signed(GoodClaims(), "unknown-" + std::to_string(i));
    results.push_back(
        Launch(pool_.Context(i % 2), idp->ValidateToken(Context::Background(), token)));
  }
  for (int i = 0; i < 6; ++i) {
    auto r = *results[static_cast<std::size_t>(i)].get();
    ASSERT_FALSE(r.ok());
    // The callers share one fetch but not one answer: each error must name the key ID of its own
    // token.
    EXPECT_NE(
        r.error().Message().find("key with ID unknown-" + std::to_string(i) + " not found in JWKS"),
        std::string::npos)
        << r.error().Message();
  }
  // The one fetch answered every miss; the waiting ones did not fetch again.
  EXPECT_EQ(fetcher_->Calls(), 1);
  EXPECT_EQ(fetcher_->MaxConcurrent(), 1);

  // A failed fetch stands for the interval as well.
  std::this_thread::sleep_for(350ms);
  fetcher_->Serve(503, "");
  // The first of these misses fetches and gets the 503. The other two repeat that error without a
  // fetch, rather than reporting the key as not found, so the count goes from 1 to 2 and no
  // further.
  for (int i = 0; i < 3; ++i) {
    auto r = Validate(*idp, Signed(GoodClaims(), "unknown-x"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("JWKS endpoint returned status 503"), std::string::npos)
        << r.error().Message();
  }
  EXPECT_EQ(fetcher_->Calls(), 2);
}

TEST_F(IdpTest, RefetchIntervalNeverOutlastsTheKeyLifetime) {
  // The keys live 20ms while the interval asked for is an hour. Taken literally, the interval
  // would block the refetch once "k1" expired, and valid tokens would be refused for the rest of
  // the hour. The second validation succeeds because the interval is cut down to the key lifetime.
  auto idp = Build(20ms, 1h);
  auto token = Signed(GoodClaims());
  ASSERT_TRUE(Validate(*idp, token).ok());
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(Validate(*idp, token).ok());
  EXPECT_EQ(fetcher_->Calls(), 2);
}

TEST_F(IdpTest, ClearedCacheIsRefilledByTheNextMiss) {
  // Replaces the set served by SetUp. One miss for "k1" stores both keys, which is why the cache
  // size is 2 though "k2" is never asked for.
  fetcher_->Serve(200, KeySetDocument({KeyA().JWK("k1"), KeyB().JWK("k2")}));
  auto idp = Build();
  auto token = Signed(GoodClaims());
  ASSERT_TRUE(Validate(*idp, token).ok());
  EXPECT_EQ(idp->CacheSize(), 2u);
  idp->ClearCache();
  EXPECT_EQ(idp->CacheSize(), 0u);
  ASSERT_TRUE(Validate(*idp, token).ok());
  // The second fetch happens at once, within the default interval: clearing the cache drops the
  // keys and also the record of the last fetch.
  EXPECT_EQ(fetcher_->Calls(), 2);
  EXPECT_EQ(idp->CacheSize(), 2u);
}

// ---- tokens remembered once verified ----

TEST_F(IdpTest, OnlyTokensThatPassEveryCheckAreRemembered) {
  auto idp = Build();
  const auto good = Signed(GoodClaims());
  // Key A's claims under key B's signature, a wrong audience, a wrong issuer, expired.
  const std::string refused[] = {
      Signed(GoodClaims(), "k1", TokenAlg::RS256, KeyB()),
      Signed(With(GoodClaims(), {{"aud", "someone-else"}})),
      Signed(With(GoodClaims(), {{"iss", "https://idp.test/realms/other"}})),
      Signed(With(GoodClaims(), {{"exp", UnixIn(-10)}})),
  };
  // The second round matters: a token wrongly remembered in the first could be accepted in it
  // without passing the checks again.
  for (int round = 0; round < 2; ++round) {
    for (const auto& t : refused) EXPECT_FALSE(Validate(*idp, t).ok()) << round;
  }
  EXPECT_EQ(idp->VerifiedTokens(), 0u);
  // The first round verifies the token and remembers it; the later ones find it remembered and
  // must return the same claims, while the count stays at one entry.
  for (int round = 0; round < 3; ++round) {
    auto r = Validate(*idp, good);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->UserID, "subject-1");  // "sub" standing in, as on the first validation
    EXPECT_EQ(r->Audience, std::vector<std::string>{"quorvex-proxy"});
  }
  EXPECT_EQ(idp->VerifiedTokens(), 1u);
  // The genuine token being remembered does not let its forgery through.
  EXPECT_FALSE(Validate(*idp, refused[0]).ok());
}

TEST_F(IdpTest, ARememberedTokenIsRefusedOnceItExpires) {
  auto idp = Build();
  // The first validation has to come within this one second. The sleep of 2.1s then puts the token
  // more than a second past its expiry.
  const auto token = Signed(With(GoodClaims(), {{"exp", UnixIn(1)}}));
  ASSERT_TRUE(Validate(*idp, token).ok());
  ASSERT_EQ(idp->VerifiedTokens(), 1u);
  std::this_thread::sleep_for(2100ms);
  auto r = Validate(*idp, token);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("token is expired"), std::string::npos) << r.error().Message();
  // The expired token is also dropped from memory, not merely refused.
  EXPECT_EQ(idp->VerifiedTokens(), 0u);
}

// The provider publishes another key under the same key ID: a token the old key signed is
// verified again with the new one, and refused.
TEST_F(IdpTest, ARememberedTokenFollowsItsKey) {
  // The two validations that follow must fall within the 50ms key lifetime to share one fetch. The
  // later sleep of 80ms outlasts both that lifetime and the 10ms interval, so the next validation
  // fetches the replaced key.
  auto idp = Build(50ms, 10ms);
  const auto token = Signed(GoodClaims());
  ASSERT_TRUE(Validate(*idp, token).ok());
  ASSERT_TRUE(Validate(*idp, token).ok());
  EXPECT_EQ(fetcher_->Calls(), 1);

  fetcher_->Serve(200, KeySetDocument({KeyB().JWK("k1")}));
  std::this_thread::sleep_for(80ms);
  auto r = Validate(*idp, token);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("signature"), std::string::npos) << r.error().Message();
  EXPECT_EQ(fetcher_->Calls(), 2);
  // A token signed with key B is accepted under the same ID, so the refusal above came from the
  // changed key and not from a set that could not be used.
  EXPECT_TRUE(Validate(*idp, Signed(GoodClaims(), "k1", TokenAlg::RS256, KeyB())).ok());
}

// A key ID too long to sit inside its JSON value: it is kept with the remembered token after
// the token's own parts are gone.
TEST_F(IdpTest, ARememberedTokenKeepsItsKeyID) {
  const std::string kid(64, 'k');
  fetcher_->Serve(200, KeySetDocument({KeyA().JWK(kid)}));
  auto idp = Build();
  const auto token = Signed(GoodClaims(), kid);
  // The first round stores the token; the later rounds have to find its key through the key ID
  // kept with it, so a damaged ID would make them fail.
  for (int i = 0; i < 3; ++i) {
    auto r = Validate(*idp, token);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  EXPECT_EQ(idp->VerifiedTokens(), 1u);
}

TEST_F(IdpTest, ATokenCacheOfSizeZeroVerifiesEveryTime) {
  IDP s;
  s.Issuer = kIssuer;
  s.Audience = {"quorvex-proxy"};
  s.CacheTTL = 1h;
  s.TokenCacheSize = 0;
  auto idp = Build(s);
  const auto token = Signed(GoodClaims());
  ASSERT_TRUE(Validate(*idp, token).ok());
  ASSERT_TRUE(Validate(*idp, token).ok());
  // Both validations succeed and still nothing is stored, so a size of zero turns remembering off
  // without refusing tokens.
  EXPECT_EQ(idp->VerifiedTokens(), 0u);
}

TEST(IdpSettings, RecordWithoutKeyCacheRejectsTokens) {
  runtime::IoPool pool(1);
  pool.Start();
  // Filled in by hand and not passed through NewAuthProvider, so it has no source of keys. The
  // token itself is good; validation must end in a configuration error, and the key-set address is
  // empty.
  IDP settings;
  settings.Issuer = kIssuer;
  settings.Audience = {"quorvex-proxy"};
  auto r =
      RunOn(pool.Context(0), settings.ValidateToken(Context::Background(), Signed(GoodClaims())));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrIDPConfig));
  EXPECT_EQ(settings.JWKSURI(), "");
}

}  // namespace
}  // namespace quorvex::common::auth
