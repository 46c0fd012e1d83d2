// Token validation on the cached path: an RS256 token signed with a 2048-bit key whose key ID is
// already in the key cache, so each validation is decode + one cache look-up + one RSA verify.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/auth/idp.hpp"
#include "support/jwt_mint.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvex::common;
using namespace quorvex::common::auth;
using quorvex::testing::RsaTestKey;

class StaticKeySet : public KeySetFetcher {
 public:
  explicit StaticKeySet(std::string body) : body_(std::move(body)) {}
  asio::awaitable<Result<FetchedDocument>> Get(Context, std::string, http::Headers) override {
    co_return FetchedDocument{200, body_, {}};
  }

 private:
  std::string body_;
};

asio::awaitable<void> Warm(const Provider& p, std::string token) {
  auto r = co_await p.ValidateToken(Context::Background(), std::move(token));
  if (!r.ok()) throw std::runtime_error(r.error().Message());
}

struct Fixture {
  std::shared_ptr<Provider> provider;
  std::string token;

  Fixture() {
    const auto& key = RsaTestKey::Shared(0);
    auto fetcher =
        std::make_shared<StaticKeySet>(quorvex::testing::KeySetDocument({key.JWK("k1")}));
    IDP settings;
    settings.Issuer = "https://idp.bench/realms/quorvex";
    settings.Audience = {"quorvex-proxy"};
    settings.CacheTTL = std::chrono::hours(1);
    provider = *NewAuthProvider(settings, [fetcher](Nanos) { return fetcher; });
    token = quorvex::testing::MintToken(quorvex::testing::TokenAlg::RS256, key, {{"kid", "k1"}},
                                        {{"iss", settings.Issuer},
                                         {"sub", "0b9c6a52-4f1e-4f0e-9d1c-3f6f0c2a7e11"},
                                         {"aud", boost::json::array{"quorvex-proxy", "account"}},
                                         {"azp", "quorvex-proxy"},
                                         {"exp", quorvex::testing::UnixIn(86400)},
                                         {"iat", quorvex::testing::UnixIn(0)},
                                         {"preferred_username", "alice"},
                                         {"email", "alice@example.com"},
                                         {"email_verified", true},
                                         {"roles", boost::json::array{"user", "developer"}},
                                         {"group", boost::json::array{"team-a", "team-b"}},
                                         {"scope", "openid email profile"}});
    // Warm the key cache so that the measured loop never fetches.
    asio::io_context io;
    asio::co_spawn(io, Warm(*provider, token), asio::detached);
    io.run();
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

asio::awaitable<void> ValidateLoop(benchmark::State& state, const Provider& p, std::string token) {
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto r = co_await p.ValidateToken(ctx, token);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}

// Each benchmark thread drives an io_context of its own, as each I/O thread of the proxy does.
void BM_ValidateTokenCached(benchmark::State& state) {
  auto& f = Shared();
  asio::io_context io;
  asio::co_spawn(io, ValidateLoop(state, *f.provider, f.token), asio::detached);
  io.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateTokenCached)->Threads(1)->Threads(2)->UseRealTime();

// The same token without the coroutine, the cache and the claim checks: the floor set by
// decoding and the RSA verification.
void BM_DecodeAndVerify(benchmark::State& state) {
  auto& f = Shared();
  auto jwk = RsaTestKey::Shared(0).JWK("k1");
  JWK parsed{"RSA",
             "",
             "k1",
             "",
             std::string(jwk.at("n").as_string()),
             std::string(jwk.at("e").as_string())};
  RSAPublicKey key = *RSAPublicKeyFromJWK(parsed);
  for (auto _ : state) {
    auto t = DecodeToken(f.token);
    auto err =
        VerifyToken(f.token, *t, SigningMethod::RS256, key.get(), std::chrono::system_clock::now());
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndVerify)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
