#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <regex>
#include <thread>

#include "common/auth/base64url.hpp"
#include "common/utils/time.hpp"
#include "stack_fixture.hpp"
#include "support/jwt_mint.hpp"

namespace quorvex::devstack {
namespace {

namespace json = boost::json;

// Adds Vault requests to the shared fixture. The helpers return the raw answer, so the same ones
// serve for successes and refusals.
class VaultServerTest : public StackTest {
 protected:
  std::string Url(const std::string& path) { return Stack().VaultURL() + path; }

  Answer Login(const std::string& jwt, const std::string& role = "quorvex-user",
               const std::map<std::string, std::string>& headers = {}) {
    return Do("POST", Url("/v1/auth/jwt/login"),
              common::json::Marshal(json::object{{"jwt", jwt}, {"role", role}}), headers);
  }

  // Logs `subject` in and returns {client token, entity id}.
  std::pair<std::string, std::string> LoginAs(const std::string& subject) {
    auto a = Login(Mint(json::object{{"sub", subject}}));
    EXPECT_EQ(a.status, 200) << a.body;
    // The failure is already recorded, so an empty pair is returned instead of letting at() throw
    // on a body without "auth".
    if (a.status != 200) return {};
    auto& auth = a.json.at("auth").as_object();
    return {std::string(auth.at("client_token").as_string()),
            std::string(auth.at("entity_id").as_string())};
  }

  // The body is sent as written and the path is appended unescaped, which lets tests send
  // malformed records, and lets Read take a query such as "?version=1".
  Answer Write(const std::string& token, const std::string& path, const std::string& body) {
    return Do("PUT", Url("/v1/secret/data/" + path), body, {{"X-Vault-Token", token}});
  }
  Answer Read(const std::string& token, const std::string& path) {
    return Get(Url("/v1/secret/data/" + path), {{"X-Vault-Token", token}});
  }

  // Tells three cases apart: a body without an "errors" key gives "<no errors>", an empty list
  // gives an empty string, and otherwise the first message is returned.
  static std::string FirstError(const Answer& a) {
    if (!a.json.is_object() || !a.json.as_object().contains("errors")) return "<no errors>";
    auto& errors = a.json.at("errors").as_array();
    return errors.empty() ? "" : std::string(errors[0].as_string());
  }
};

// The status depends on both the seal state and the codes the caller asks for. A sealed server
// gives 503 by default but 299 with sealedcode=299, and an unsealed one stays at 200 even when
// sealedcode is present.
TEST_F(VaultServerTest, HealthFollowsTheSealSwitch) {
  struct Case {
    bool sealed;
    std::string query;
    int status;
  };
  const Case cases[] = {
      {false, "", 200},
      {false, "?sealedcode=200", 200},
      {true, "", 503},
      {true, "?sealedcode=200", 200},
      // What a client asking for a success status in every state sends.
      {true, "?uninitcode=299&sealedcode=299&standbycode=299&performancestandbycode=299", 299},
      {true, "?sealedcode=abc", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.sealed ? " sealed" : " unsealed"));
    // The state is set for every row, not just when it changes, so rows can be reordered or added
    // freely.
    auto set = Do("POST", Url("/v1/devstack/seal"),
                  common::json::Marshal(json::object{{"sealed", c.sealed}}));
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.json.at("sealed").as_bool(), c.sealed);

    auto h = Get(Url("/v1/sys/health" + c.query));
    EXPECT_EQ(h.status, c.status) << h.body;
    // An invalid code is refused before any health report is made, so that row has no such fields
    // to read.
    if (c.status != 400) {
      EXPECT_EQ(h.json.at("sealed").as_bool(), c.sealed);
      EXPECT_TRUE(h.json.at("initialized").as_bool());
      EXPECT_FALSE(h.json.at("standby").as_bool());
    }
  }
  // A string in place of the boolean must be refused and not be read as true.
  EXPECT_EQ(Do("POST", Url("/v1/devstack/seal"), R"({"sealed": "yes"})").status, 400);
}

TEST_F(VaultServerTest, SealedVaultRefusesEverythingButHealth) {
  auto [token, entity] = LoginAs("alice");
  std::string path = "users/" + entity + "/servers/s1";
  // The record and the client token are created before sealing, so the refusals below can only
  // come from the seal.
  ASSERT_EQ(Write(token, path, R"({"data": {"k": "v"}})").status, 200);

  Stack().Vault().SetSealed(true);
  // Minting still works because the identity provider is a separate service, so the login below
  // fails on Vault's side.
  std::string jwt = Mint(json::object{{"sub", "alice"}});
  // A login, a read and a write must give the same answer, so no operation reveals its own checks
  // while sealed.
  for (const auto& a : {Login(jwt), Read(token, path), Write(token, path, R"({"data": {}})")}) {
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(FirstError(a), "Vault is sealed");
  }

  // Unsealing keeps the data and the tokens.
  Stack().Vault().SetSealed(false);
  auto r = Read(token, path);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.at("data").at("data").at("k").as_string(), "v");
}

TEST_F(VaultServerTest, LoginGivesEachSubjectItsOwnStableEntity) {
  std::string jwt = Mint(json::object{{"sub", "alice"}, {"group", json::array{"team-a"}}});
  auto first = Login(jwt);
  ASSERT_EQ(first.status, 200) << first.body;
  auto& auth = first.json.at("auth").as_object();
  std::string entity(auth.at("entity_id").as_string());
  EXPECT_TRUE(std::regex_match(entity, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                  "[0-9a-f]{4}-[0-9a-f]{12}")))
      << entity;
  // The in-process lookup must agree with the login answer, so tests may build paths from either.
  EXPECT_EQ(entity, Stack().Vault().EntityID("alice"));
  EXPECT_TRUE(std::string_view(auth.at("client_token").as_string()).starts_with("hvs."));
  EXPECT_FALSE(auth.at("accessor").as_string().empty());
  // The arrays are compared in order: "default" comes first, then the policy that goes with the
  // role.
  EXPECT_EQ(auth.at("policies"), (json::array{"default", "quorvex-user"}));
  EXPECT_EQ(auth.at("lease_duration").as_int64(), 3600);
  EXPECT_TRUE(auth.at("renewable").as_bool());
  EXPECT_EQ(auth.at("metadata").at("role").as_string(), "quorvex-user");

  // A later token of the same subject (other claims, other key) maps to the same entity with a
  // new client token; another subject to another entity.
  Stack().Idp().UseSigningKey(Stack().Idp().KeyIDs()[1]);
  // This token differs from the first in its claims and its signing key, leaving the subject as
  // the only thing in common.
  auto again = Login(Mint(json::object{{"sub", "alice"}, {"email", "a@example.test"}}));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json.at("auth").at("entity_id").as_string(), entity);
  // The client token must be new on each login, although the entity behind it is the same.
  EXPECT_NE(again.json.at("auth").at("client_token"), auth.at("client_token"));

  auto bob = Login(Mint(json::object{{"sub", "bob"}}));
  ASSERT_EQ(bob.status, 200) << bob.body;
  EXPECT_NE(bob.json.at("auth").at("entity_id").as_string(), entity);

  // The namespace header is accepted when it names the configured namespace.
  for (const char* ns : {"quorvex", "/quorvex/"}) {
    // Slashes around the name are ignored, so "/quorvex/" and "quorvex" mean the same namespace.
    EXPECT_EQ(Login(jwt, "quorvex-user", {{"X-Vault-Namespace", ns}}).status, 200) << ns;
  }
}

// Each row breaks one thing and leaves the rest valid, so the message shows which check refused
// it. The tokens are prepared first, since some of them cannot be had from the normal minting
// call.
TEST_F(VaultServerTest, LoginRefusals) {
  std::string good = Mint(json::object{{"sub", "alice"}});
  // Puts a different payload between the original header and signature. The key ID in the header
  // is still a published one, so the key is found and the signature check itself has to fail.
  auto forge = [](const std::string& token) {
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    std::string payload = common::json::Marshal(json::object{{"sub", "mallory"}});
    return token.substr(0, first + 1) + common::auth::Base64URLEncode(payload) +
           token.substr(second);
  };
  auto now = testing::UnixIn(0);
  // SignClaims is used because a mint request may not set "iss". The signature is good, which
  // leaves the wrong issuer as the reason for the refusal.
  auto other_issuer =
      Stack().Idp().SignClaims(json::object{{"iss", "http://127.0.0.1:1/realms/other"},
                                            {"sub", "alice"},
                                            {"aud", "quorvex-proxy"},
                                            {"exp", now + 300}});
  ASSERT_TRUE(other_issuer.ok());
  // A mint request also insists on a subject, so a token without one has to be signed directly.
  auto no_subject = Stack().Idp().SignClaims(
      json::object{{"iss", Stack().Issuer()}, {"aud", "quorvex-proxy"}, {"exp", now + 300}});
  ASSERT_TRUE(no_subject.ok());
  // Signed by a key the identity provider never published.
  std::string unknown_key = testing::MintToken(
      testing::TokenAlg::RS256, testing::RsaTestKey::Shared(), json::object{{"kid", "stranger"}},
      json::object{{"iss", Stack().Issuer()}, {"sub", "alice"}, {"aud", "quorvex-proxy"}});

  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
    std::string error;  // expected within the first error
  };
  auto body = [](const std::string& jwt, const std::string& role) {
    return common::json::Marshal(json::object{{"jwt", jwt}, {"role", role}});
  };
  // Nearly all refusals are status 400. Only a foreign namespace gives 403, and it does so
  // although the token and role in that row are good.
  const Case cases[] = {
      {"forged signature", body(forge(good), "quorvex-user"), {}, 400, "error validating token"},
      {"unpublished key",
       body(unknown_key, "quorvex-user"),
       {},
       400,
       "key with ID stranger not found"},
      {"other issuer", body(*other_issuer, "quorvex-user"), {}, 400, "invalid issuer"},
      {"expired",
       body(Mint(json::object{{"sub", "alice"}, {"ttl", -30}}), "quorvex-user"),
       {},
       400,
       "expired"},
      {"foreign audience",
       body(Mint(json::object{{"sub", "alice"}, {"aud", "other"}, {"azp", "other"}}),
            "quorvex-user"),
       {},
       400,
       "invalid audience"},
      {"no subject", body(*no_subject, "quorvex-user"), {}, 400, "claim \"sub\" not found"},
      {"unknown role", body(good, "admin"), {}, 400, "role \"admin\" could not be found"},
      {"no role", common::json::Marshal(json::object{{"jwt", good}}), {}, 400, "missing role"},
      {"no token", R"({"role": "quorvex-user"})", {}, 400, "missing token"},
      {"not JSON", "jwt=x", {}, 400, "failed to parse JSON input"},
      {"other namespace",
       body(good, "quorvex-user"),
       {{"X-Vault-Namespace", "other"}},
       403,
       "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("POST", Url("/v1/auth/jwt/login"), c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A substring is enough here, because the validator's messages may carry more detail around
    // the expected words.
    EXPECT_NE(FirstError(a).find(c.error), std::string::npos) << a.body;
    // Whatever the status, a refused login must not hand out credentials.
    EXPECT_FALSE(a.json.is_object() && a.json.as_object().contains("auth"));
  }
}

// Follows one record through its versions. The steps build on each other: the writes that succeed
// make versions 1, 2 and 3, and the refused ones in between must not use up a number.
TEST_F(VaultServerTest, KeyValueVersionsAndCheckAndSet) {
  auto [token, entity] = LoginAs("alice");
  std::string path = "users/" + entity + "/servers/weather";

  auto missing = Read(token, path);
  EXPECT_EQ(missing.status, 404);
  // An empty "errors" list marks a record that does not exist, as opposed to a denial, which
  // carries a message.
  EXPECT_EQ(missing.json, (json::object{{"errors", json::array{}}}));

  auto before = std::chrono::system_clock::now();
  auto w1 = Write(token, path, R"({"data": {"api_key": "k1", "region": "eu"}})");
  ASSERT_EQ(w1.status, 200) << w1.body;
  EXPECT_EQ(w1.json.at("data").at("version").as_int64(), 1);
  auto created = common::ParseRFC3339(w1.json.at("data").at("created_time").as_string());
  ASSERT_TRUE(created);
  // The allowance of one second on either side covers a timestamp that is rounded to whole
  // seconds.
  EXPECT_GE(*created, before - std::chrono::seconds(1));
  EXPECT_LE(*created, std::chrono::system_clock::now() + std::chrono::seconds(1));

  auto r1 = Read(token, path);
  ASSERT_EQ(r1.status, 200) << r1.body;
  auto& d1 = r1.json.at("data").as_object();
  EXPECT_EQ(d1.at("data"), (json::object{{"api_key", "k1"}, {"region", "eu"}}));
  auto& meta = d1.at("metadata").as_object();
  EXPECT_EQ(meta.at("version").as_int64(), 1);
  EXPECT_EQ(meta.at("created_time"), w1.json.at("data").at("created_time"));
  EXPECT_EQ(meta.at("deletion_time").as_string(), "");
  EXPECT_FALSE(meta.at("destroyed").as_bool());

  // A write with the current version succeeds; a stale or "must not exist" one does not.
  auto w2 = Write(token, path, R"({"data": {"api_key": "k2"}, "options": {"cas": 1}})");
  ASSERT_EQ(w2.status, 200) << w2.body;
  EXPECT_EQ(w2.json.at("data").at("version").as_int64(), 2);
  // The record is at version 2 by now. A cas of 1 is one write behind, and a cas of 0 demands that
  // no record exists, so neither matches.
  for (const char* stale : {R"({"data": {"api_key": "k3"}, "options": {"cas": 1}})",
                            R"({"data": {"api_key": "k3"}, "options": {"cas": 0}})"}) {
    auto a = Write(token, path, stale);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(FirstError(a), "check-and-set parameter did not match the current version");
  }

  // The write replaced the whole record; the older version stays readable.
  auto latest = Read(token, path);
  // The "region" field of version 1 is gone, which shows that a write replaces the data and does
  // not merge into it.
  EXPECT_EQ(latest.json.at("data").at("data"), (json::object{{"api_key", "k2"}}));
  EXPECT_EQ(latest.json.at("data").at("metadata").at("version").as_int64(), 2);
  auto old = Read(token, path + "?version=1");
  ASSERT_EQ(old.status, 200) << old.body;
  EXPECT_EQ(old.json.at("data").at("data").at("api_key").as_string(), "k1");
  // Only versions 1 and 2 exist at this point, so asking for 7 is a missing record and not a
  // fallback to the latest.
  EXPECT_EQ(Read(token, path + "?version=7").status, 404);

  // cas 0 creates a record that does not exist yet.
  auto fresh = Write(token, "users/" + entity + "/servers/new",
                     R"({"data": {"x": "1"}, "options": {"cas": 0}})");
  EXPECT_EQ(fresh.status, 200) << fresh.body;

  // POST writes like PUT; a body without a data object writes nothing.
  auto post = Do("POST", Url("/v1/secret/data/" + path), R"({"data": {"api_key": "k4"}})",
                 {{"X-Vault-Token", token}});
  // The number is 3, so the two refused check-and-set writes left no version behind. Without
  // options the write is unconditional.
  EXPECT_EQ(post.json.at("data").at("version").as_int64(), 3);
  for (const char* bad : {R"({"api_key": "x"})", R"({"data": "x"})"}) {
    auto a = Write(token, path, bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(FirstError(a), "no data provided");
  }
  // The value "3" would match the current version as a number, but a string is refused for its
  // type before any comparison.
  auto bad_cas = Write(token, path, R"({"data": {"api_key": "x"}, "options": {"cas": "3"}})");
  EXPECT_EQ(bad_cas.status, 400);
  EXPECT_EQ(FirstError(bad_cas), "invalid cas parameter");
  // Still version 3 after the three bad bodies, so none of them wrote anything.
  EXPECT_EQ(Read(token, path).json.at("data").at("metadata").at("version").as_int64(), 3);
}

// Access is tied to the entity behind the client token. Bob owns a real record, so an attempt with
// Alice's token would have something to find if the path check let it through.
TEST_F(VaultServerTest, KeyValueAccessIsLimitedToTheEntitysOwnPath) {
  auto [alice, alice_entity] = LoginAs("alice");
  auto [bob, bob_entity] = LoginAs("bob");
  std::string bobs = "users/" + bob_entity + "/servers/s1";
  ASSERT_EQ(Write(bob, bobs, R"({"data": {"token": "bob-secret"}})").status, 200);

  struct Case {
    const char* name;
    std::string token;
    std::string path;
    int status;
  };
  // The entity root is denied even to its owner, because access covers only what lies below it.
  // The ".." row starts inside Alice's path but leads to Bob's record once resolved, so comparing
  // prefixes alone would not be enough.
  const Case cases[] = {
      {"no token", "", "users/" + alice_entity + "/servers/s1", 403},
      {"unknown token", "hvs.not-issued", "users/" + alice_entity + "/servers/s1", 403},
      {"another entity", alice, bobs, 403},
      {"the entity root itself", alice, "users/" + alice_entity, 403},
      {"climbing out", alice, "users/" + alice_entity + "/../" + bob_entity + "/servers/s1", 403},
      {"outside users", alice, "shared/config", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> h;
    // An empty token stands for leaving the header out altogether, which is a different case from
    // sending an unknown value.
    if (!c.token.empty()) h["X-Vault-Token"] = c.token;
    // Reading and writing are both tried on each path, so a rule that covers just one of them is
    // noticed.
    for (const auto& a :
         {Get(Url("/v1/secret/data/" + c.path), h),
          Do("PUT", Url("/v1/secret/data/" + c.path), R"({"data": {"a": "b"}})", h)}) {
      EXPECT_EQ(a.status, c.status) << a.body;
      EXPECT_EQ(FirstError(a), "permission denied");
      // The error body is searched for the stored value, as a denial must not reveal what it
      // protects.
      EXPECT_EQ(a.body.find("bob-secret"), std::string::npos);
    }
  }
  // Bob's record is untouched and still his.
  auto r = Read(bob, bobs);
  EXPECT_EQ(r.json.at("data").at("data").at("token").as_string(), "bob-secret");
  // Version 1 shows that none of the denied writes reached the record, even one that would have
  // stored a new version.
  EXPECT_EQ(r.json.at("data").at("metadata").at("version").as_int64(), 1);

  // Another mount is not served.
  auto other_mount =
      Get(Url("/v1/kv/data/users/" + alice_entity + "/x"), {{"X-Vault-Token", alice}});
  // An unknown mount is reported as missing and not as forbidden, even with a valid client token.
  EXPECT_EQ(other_mount.status, 404);
}

TEST_F(VaultServerTest, ClientTokensExpire) {
  // Must come before the login, which starts the stack and with it fixes the lifetime.
  options_.Vault.TokenTTL = std::chrono::milliseconds(300);
  auto [token, entity] = LoginAs("alice");
  std::string path = "users/" + entity + "/servers/s1";
  ASSERT_EQ(Write(token, path, R"({"data": {"a": "b"}})").status, 200);
  // Sleeps 200 ms beyond the 300 ms lifetime. The write above has to finish within that lifetime,
  // and its success shows that the token worked before it expired.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Read(token, path).status, 403);
}

}  // namespace
}  // namespace quorvex::devstack
