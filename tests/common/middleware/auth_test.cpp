// The authentication filter in front of a handler, with the identity provider's key set served
// over HTTP by an in-process server and fetched through the project's HTTP client.
#include "common/middleware/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <sstream>
#include <thread>

#include "common/auth/http_key_set_fetcher.hpp"
#include "common/auth/user_context.hpp"
#include "common/json/json.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"
#include "support/jwt_mint.hpp"

namespace quorvex::common::middleware {
namespace {

using testing::MintToken;
using testing::RsaTestKey;
using testing::TokenAlg;
using testing::UnixIn;

// Used both for the route that serves the keys and for the issuer URL, so the two stay in step.
// The provider finds the key set below the issuer's path.
constexpr const char* kIssuerPath = "/realms/test";

// An identity provider reduced to its key endpoint. Requests are answered on the server's side
// while tests change the fields, so the counters are atomic and `keys` needs the mutex. `server`
// must stay the last member: it is then built after the fields its handler uses and destroyed
// before them.
struct KeySetServer {
  std::atomic<int> fetches{0};
  std::atomic<int> status{200};
  std::vector<boost::json::object> keys{RsaTestKey::Shared(0).JWK("k1")};
  std::mutex mu;
  testing::TestHTTPServer server{[this](http::Router& r) {
    r.GET(std::string(kIssuerPath) + "/protocol/openid-connect/certs",
          [this](http::RequestContext& c) -> boost::asio::awaitable<void> {
            // Counted before the answer is chosen, so a request answered with an error status
            // counts as a fetch too.
            ++fetches;
            std::lock_guard lock(mu);
            c.Data(status, "application/json", testing::KeySetDocument(keys));
            co_return;
          });
  }};
  // The port is known only once the server is running, so each fixture has an issuer of its own,
  // and tokens minted for one do not fit another.
  std::string Issuer() const {
    return "http://127.0.0.1:" + std::to_string(server.Port()) + kIssuerPath;
  }
};

// The filter and a protected handler that reports what it found in the context.
struct Fixture {
  // Declared before `app`, so the key endpoint is up before the first request and goes away only
  // after the application server has stopped.
  KeySetServer idp;
  std::shared_ptr<testing::CapturingSink> sink = std::make_shared<testing::CapturingSink>();
  std::unique_ptr<testing::TestHTTPServer> app;

  explicit Fixture(bool detailed, bool withProvider = true,
                   Nanos keyRefetchInterval = auth::JWKSManager::kRefetchInterval) {
    auth::IDP settings;
    settings.Issuer = idp.Issuer();
    settings.Audience = {"quorvex-proxy"};
    // Far longer than a test runs, so cached keys do not expire here. Any further fetch must come
    // from a key ID that is not in the cache.
    settings.CacheTTL = std::chrono::hours(1);
    settings.KeyRefetchInterval = keyRefetchInterval;
    auto cfg = DefaultAuthConfig();
    // Without a provider the field keeps its default, which is how the test for the 500 answer
    // sets up its case.
    if (withProvider) cfg.AuthProvider = *auth::NewAuthProvider(settings);
    cfg.DetailedErrors = detailed;
    cfg.Logger = testing::CaptureLogger(sink);
    auto filter = AuthMiddleware(cfg);
    app = std::make_unique<testing::TestHTTPServer>([filter](http::Router& r) {
      auto handler = [](http::RequestContext& c) -> boost::asio::awaitable<void> {
        // There is no user when the filter lets a request pass unchecked, so the body then holds
        // an empty ID and an empty group list instead of failing.
        auto user = auth::UserFromContext(c.Context());
        boost::json::object body;
        body["user"] = user ? user->ID : "";
        body["groups"] = boost::json::value_from(user ? user->Groups : std::vector<std::string>{});
        body["token"] = auth::TokenFromContext(c.Context());
        c.JSON(200, body);
        co_return;
      };
      r.GET("/mcp", filter, handler);
      r.OPTIONS("/mcp", filter, handler);
      r.GET("/health", filter, handler);
      r.GET("/swagger/*any", filter, handler);
    });
  }

  // Writes the request by hand so that a test decides the exact header text, including malformed
  // forms. An empty `authorization` leaves the header out altogether, which is not the same as
  // sending it empty. Each call uses a connection of its own.
  testing::RawResponse Get(const std::string& path, const std::string& authorization,
                           const std::string& method = "GET",
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    testing::RawHttpClient client(app->Port());
    EXPECT_TRUE(client.Send(req));
    auto r = client.Read();
    // With no readable answer a default response is returned, so the caller's own checks fail
    // instead of an empty result being dereferenced.
    return r ? *r : testing::RawResponse{};
  }

  // Mints a token that passes by default: right issuer and audience, ten minutes to live, and the
  // ID of the published key. Entries in `claims` replace defaults of the same name, so passing an
  // "exp" of UnixIn(-60) yields an expired token that is otherwise good.
  std::string Token(TokenAlg alg = TokenAlg::RS256, boost::json::object claims = {}) {
    boost::json::object c{{"iss", idp.Issuer()},
                          {"sub", "alice-sub"},
                          {"aud", "quorvex-proxy"},
                          {"exp", UnixIn(600)},
                          {"group", boost::json::array{"team-a"}}};
    for (auto& m : claims) c[m.key()] = m.value();
    return MintToken(alg, RsaTestKey::Shared(0), {{"kid", "k1"}}, c);
  }
};

// The scheme must be written exactly "Bearer", and a lower-case one fails on format even with a
// good token. With two spaces the format passes, but the token is then taken with a leading space
// and fails validation, hence the other message.
TEST(AuthMiddleware, HeaderFormsAreRefusedWithTheirBodies) {
  Fixture f(false);
  struct Case {
    std::string header;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, R"({"error":"authentication required","success":false})"},
      {"Bearer", 401, R"({"error":"invalid authorization header format","success":false})"},
      {"Bearer ", 401, R"({"error":"invalid authorization header format","success":false})"},
      {"bearer " + f.Token(), 401,
       R"({"error":"invalid authorization header format","success":false})"},
      {"Basic dXNlcjpwYXNz", 401,
       R"({"error":"invalid authorization header format","success":false})"},
      {"Bearer  " + f.Token(), 401, R"({"error":"invalid token","success":false})"},
      {"Bearer not-a-token", 401, R"({"error":"invalid token","success":false})"},
  };
  for (const auto& c : cases) {
    auto r = f.Get("/mcp", c.header);
    EXPECT_EQ(r.status, c.status) << c.header;
    // The JSON writer ends the body with a newline, which the table leaves out.
    EXPECT_EQ(r.body, c.body + "\n") << c.header;
  }
  auto logs = f.sink->Text();
  EXPECT_NE(logs.find("Missing authorization header"), std::string::npos);
  EXPECT_NE(logs.find("Invalid authorization header format"), std::string::npos);
  EXPECT_NE(logs.find("Token validation failed"), std::string::npos);
  EXPECT_EQ(logs.find(f.Token()), std::string::npos) << "a token reached the log";
}

TEST(AuthMiddleware, ValidTokenReachesTheHandlerWithUserAndRawToken) {
  Fixture f(false);
  auto token = f.Token();
  auto r = f.Get("/mcp", "Bearer " + token);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::Parse(r.body)->as_object();
  EXPECT_EQ(body["user"].as_string(), "alice-sub");
  // The handler gets the token as it was sent, without the scheme.
  EXPECT_EQ(body["token"].as_string(), token);
  EXPECT_EQ(body["groups"].as_array().at(0).as_string(), "team-a");
  // The credential is masked in the debug line of the request's headers.
  auto logs = f.sink->Text();
  EXPECT_NE(logs.find("[REDACTED]"), std::string::npos);
  EXPECT_EQ(logs.find(token), std::string::npos);
}

// Sends one request with several kinds of secret, one oversized header and one harmless header,
// then examines the logged header line.
TEST(AuthMiddleware, DebugHeaderLineMasksCredentialsAndSessions) {
  Fixture f(false);
  auto token = f.Token();
  auto r = f.Get("/mcp", "Bearer " + token, "GET",
                 {{"Cookie", "sid=cookie-secret"},
                  {"Proxy-Authorization", "Basic cHWpzNugv8AfixO1"},
                  {"Mcp-Session-Id", "session-secret"},
                  {"X-Vault-Token", "hvs.vault-secret"},
                  {"User-Agent", std::string(3000, 'u')},
                  {"Accept", "application/json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::object headers;
  std::istringstream lines(f.sink->Text());
  // The log holds one JSON object per line. The line wanted is the one whose message is "headers",
  // and if there were several the last would be kept.
  for (std::string line; std::getline(lines, line);) {
    auto v = json::Parse(line);
    if (v.ok() && v->as_object().at("msg").as_string() == "headers") {
      headers = v->as_object().at("headers").as_object();
    }
  }
  ASSERT_FALSE(headers.empty()) << f.sink->Text();
  for (const char* masked :
       {"Authorization", "Cookie", "Proxy-Authorization", "Mcp-Session-Id", "X-Vault-Token"}) {
    // Header values are logged as arrays because a header may occur more than once. The name stays
    // visible and only the value is replaced.
    EXPECT_EQ(headers[masked].as_array().at(0).as_string(), "[REDACTED]") << masked;
  }
  EXPECT_EQ(headers["Accept"].as_array().at(0).as_string(), "application/json");
  // Long values are cut rather than dropped: the first 256 characters remain, followed by the full
  // length, here 3000.
  EXPECT_EQ(headers["User-Agent"].as_array().at(0).as_string(),
            std::string(256, 'u') + "...[3000 bytes]");
  auto logs = f.sink->Text();
  // Searches the whole log, not just the header line. The vault value is looked up without its
  // prefix, so a partly masked token would be found too.
  for (const std::string& secret :
       {token, std::string("cookie-secret"), std::string("cHWpzNugv8AfixO1"),
        std::string("session-secret"), std::string("vault-secret")}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

// Anyone can send bad credentials, so refusals must not be able to flood the log: both the number
// of lines and the length of each are bounded.
TEST(AuthMiddleware, RefusedRequestsAreLoggedSampledAndSmall) {
  Fixture f(true);
  for (int i = 0; i < 150; ++i) {
    // Each token differs, so the logged details differ as well. The limit must therefore go by the
    // message text and not by whole lines being equal.
    EXPECT_EQ(f.Get("/mcp", "Bearer forged." + std::to_string(i)).status, 401);
    EXPECT_EQ(f.Get("/mcp", "").status, 401);
  }
  std::size_t failed = 0, missing = 0;
  std::istringstream lines(f.sink->Text());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
    EXPECT_EQ(line.find("stacktrace"), std::string::npos) << "warnings carry no stack";
    if (line.find("\"msg\":\"Token validation failed\"") != std::string::npos) ++failed;
    if (line.find("\"msg\":\"Missing authorization header\"") != std::string::npos) ++missing;
  }
  // 150 of each within moments: each message is written a few times, not per request.
  EXPECT_GE(failed, 1u);
  EXPECT_LE(failed, 30u);
  EXPECT_GE(missing, 1u);
  EXPECT_LE(missing, 30u);
}

// The same expired token is tried with detailed errors on and off. The status is 401 in both
// cases, and only the detailed form tells the client why.
TEST(AuthMiddleware, DevelopmentShowsTheValidationErrorProductionDoesNot) {
  Fixture dev(true);
  auto expired = dev.Token(TokenAlg::RS256, {{"exp", UnixIn(-60)}});
  auto r = dev.Get("/mcp", "Bearer " + expired);
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("failed to parse token"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("expired"), std::string::npos) << r.body;

  Fixture prod(false);
  auto r2 = prod.Get("/mcp", "Bearer " + prod.Token(TokenAlg::RS256, {{"exp", UnixIn(-60)}}));
  EXPECT_EQ(r2.body, "{\"error\":\"invalid token\",\"success\":false}\n");
  // The claims are good and the key ID is a published one, so the signing algorithm alone makes
  // this token fail.
  auto hs = prod.Get("/mcp", "Bearer " + prod.Token(TokenAlg::HS256));
  EXPECT_EQ(hs.status, 401);
}

TEST(AuthMiddleware, OptionsAndExactSkipPathsPassUnchecked) {
  Fixture f(false);
  // Browsers send preflight requests without credentials, so OPTIONS must pass on a path where GET
  // needs a token.
  EXPECT_EQ(f.Get("/mcp", "", "OPTIONS").status, 200);
  EXPECT_EQ(f.Get("/health", "").status, 200);
  // Only the exact skip path passes: a path below /swagger/ is checked.
  EXPECT_EQ(f.Get("/swagger/index.html", "").status, 401);
}

// A missing provider is a fault of the server and not of the caller, so the answer is 500 instead
// of 401, and the request does not get through.
TEST(AuthMiddleware, NoValidatorAnswers500) {
  Fixture f(false, /*withProvider=*/false);
  auto r = f.Get("/mcp", "Bearer abc");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"authentication service not configured\",\"success\":false}\n");
  EXPECT_NE(f.sink->Text().find("Auth provider not configured"), std::string::npos);
}

// The refetch interval is shortened to 300 ms so that a key rotation can be seen without waiting
// out the normal one.
TEST(AuthMiddleware, KeySetFetchedOnceThenCachedAndRotationFetchesAgain) {
  Fixture f(true, true, std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.Get("/mcp", "Bearer " + f.Token()).status, 200);
  // Three requests and one fetch: the first fills the cache and the other two are served from it.
  EXPECT_EQ(f.idp.fetches.load(), 1);
  {
    // The endpoint's handler reads the same vector under this lock when a fetch comes in.
    std::lock_guard lock(f.idp.mu);
    f.idp.keys.push_back(RsaTestKey::Shared(1).JWK("k2"));
  }
  boost::json::object c{{"iss", f.idp.Issuer()}, {"sub", "bob"}, {"aud", "quorvex-proxy"}};
  auto rotated = MintToken(TokenAlg::RS256, RsaTestKey::Shared(1), {{"kid", "k2"}}, c);
  // Waits until the 300 ms since the first fetch are over. Before that, an unknown key ID is
  // refused without asking the provider again.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(f.Get("/mcp", "Bearer " + rotated).status, 200);
  EXPECT_EQ(f.Get("/mcp", "Bearer " + rotated).status, 200);
  // The first use of the new key missed the cache and fetched, and the second found it there, so
  // the total goes from 1 to 2.
  EXPECT_EQ(f.idp.fetches.load(), 2);
}

// A key ID is read from the token before anything is verified, so a sender can invent new ones at
// will. The interval keeps such misses from turning into one request to the identity provider
// each.
TEST(AuthMiddleware, ForgedKeyIDsCauseOneKeySetFetchPerInterval) {
  Fixture f(true);  // the production interval: 5 seconds
  boost::json::object c{{"iss", f.idp.Issuer()}, {"sub", "mallory"}, {"aud", "quorvex-proxy"}};
  for (int i = 0; i < 100; ++i) {
    auto forged = MintToken(TokenAlg::RS256, RsaTestKey::Shared(1),
                            {{"kid", "forged-" + std::to_string(i)}}, c);
    auto r = f.Get("/mcp", "Bearer " + forged);
    ASSERT_EQ(r.status, 401) << i;
    // The error is about the lookup, so these tokens are refused before their signature matters.
    EXPECT_NE(r.body.find("key with ID forged-" + std::to_string(i) + " not found in JWKS"),
              std::string::npos)
        << r.body;
  }
  EXPECT_EQ(f.idp.fetches.load(), 1);
  // That one fetch cached the published key: a real user is served without another.
  EXPECT_EQ(f.Get("/mcp", "Bearer " + f.Token()).status, 200);
  EXPECT_EQ(f.idp.fetches.load(), 1);

  // A rotation within the interval waits for it; once it has passed, the first miss fetches.
  {
    std::lock_guard lock(f.idp.mu);
    f.idp.keys.push_back(RsaTestKey::Shared(1).JWK("k2"));
  }
  auto rotated = MintToken(TokenAlg::RS256, RsaTestKey::Shared(1), {{"kid", "k2"}}, c);
  // The key is already published, but the interval since the last fetch is still running, so even
  // a genuine new token is refused for now. This relies on the requests above taking less than the
  // interval altogether.
  EXPECT_EQ(f.Get("/mcp", "Bearer " + rotated).status, 401);
  EXPECT_EQ(f.idp.fetches.load(), 1);
  // The last fetch happened before this point, so sleeping one full interval is sure to get past
  // it.
  std::this_thread::sleep_for(auth::JWKSManager::kRefetchInterval);
  EXPECT_EQ(f.Get("/mcp", "Bearer " + rotated).status, 200);
  EXPECT_EQ(f.idp.fetches.load(), 2);
}

TEST(AuthMiddleware, KeySetEndpointFailureIsReportedInTheChain) {
  Fixture f(true);
  // Set before the first request. After a successful fetch the key would come from the cache and
  // the failing endpoint would not be asked.
  f.idp.status = 500;
  auto r = f.Get("/mcp", "Bearer " + f.Token());
  EXPECT_EQ(r.status, 401);
  // The fetch error travels up through token validation into the body, which is visible because
  // this fixture has detailed errors on. A provider that cannot be reached properly still refuses
  // the request and lets nobody in.
  EXPECT_NE(r.body.find("JWKS endpoint returned status 500"), std::string::npos) << r.body;
}

}  // namespace
}  // namespace quorvex::common::middleware
