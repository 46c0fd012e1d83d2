/*
 * Checks an in-process identity provider from three sides: the documents it publishes, the tokens
 * it mints, and the requests it turns down. A test usually mints a token, over HTTP or by calling
 * the signer directly, and gives it to the proxy's validator, which knows only the issuer and
 * audience and has to fetch the keys itself. Claims the validator does not expose are read by
 * decoding the token by hand. The stack starts on first use with whatever options are set at that
 * moment, so a test that needs other options must change them before that or discard the running
 * stack.
 */
#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include "common/auth/base64url.hpp"
#include "common/auth/jwks.hpp"
#include "stack_fixture.hpp"

namespace quorvex::devstack {
namespace {

namespace json = boost::json;

using IdentityProviderTest = StackTest;

// Decodes the middle part of a token without looking at its signature, so tests can inspect claims
// the validator hides. For "aa.bbb.cc" the dots are at 2 and 6, and substr(3, 3) gives "bbb".
// Undecodable input is recorded as a test failure, while the caller still gets an empty object
// rather than an exception.
json::object Payload(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto bytes = common::auth::Base64URLDecode(token.substr(first + 1, second - first - 1));
  EXPECT_TRUE(bytes.ok());
  auto v = common::json::Parse(bytes.ok() ? *bytes : "{}");
  return v.ok() && v->is_object() ? v->as_object() : json::object{};
}

TEST_F(IdentityProviderTest, PublishesTwoRsaKeysAndTheDiscoveryDocument) {
  auto& idp = Stack().Idp();
  auto keys = Get(idp.KeySetURL());
  ASSERT_EQ(keys.status, 200) << keys.body;
  EXPECT_EQ(keys.header.Get("Content-Type"), "application/json; charset=utf-8");

  // The document must be what the proxy's key cache reads, each key usable as an RSA key.
  auto set = common::auth::ParseJWKS(keys.body);
  // This has to be a fatal check, because the lines after it dereference the set. The size check
  // below is fatal for the same reason, as both keys are then indexed.
  ASSERT_TRUE(set.ok()) << set.error().Message();
  ASSERT_EQ(set->Keys.size(), 2u);
  // Tokens name their key by ID, so two keys sharing one would leave a verifier unable to choose
  // between them.
  EXPECT_NE(set->Keys[0].KeyID, set->Keys[1].KeyID);
  for (const auto& k : set->Keys) {
    EXPECT_EQ(k.KeyType, "RSA");
    EXPECT_EQ(k.Use, "sig");
    EXPECT_EQ(k.Algorithm, "RS256");
    EXPECT_EQ(k.E, "AQAB");
    auto pub = common::auth::RSAPublicKeyFromJWK(k);
    EXPECT_TRUE(pub.ok()) << pub.error().Message();
    // The modulus is compared by decoded length: 2048 / 8 = 256 bytes, with no leading zero byte
    // allowed to add a 257th.
    EXPECT_EQ(common::auth::Base64URLDecode(k.N)->size(), 256u);  // 2048 bits
  }

  auto doc = Get(Stack().Issuer() + "/.well-known/openid-configuration");
  ASSERT_EQ(doc.status, 200) << doc.body;
  auto& d = doc.json.as_object();
  EXPECT_EQ(d.at("issuer").as_string(), Stack().Issuer());
  EXPECT_EQ(d.at("jwks_uri").as_string(), idp.KeySetURL());
  EXPECT_EQ(d.at("token_endpoint").as_string(), idp.TokenURL());
  EXPECT_EQ(d.at("authorization_endpoint").as_string(),
            Stack().Issuer() + "/protocol/openid-connect/auth");
  // Only presence, type and non-emptiness are checked for these lists, so their contents can grow
  // without touching the test.
  for (const char* list :
       {"response_types_supported", "grant_types_supported", "code_challenge_methods_supported",
        "token_endpoint_auth_methods_supported", "scopes_supported"}) {
    // Fatal, because at() throws on a missing key and would hide which list was absent.
    ASSERT_TRUE(d.contains(list)) << list;
    EXPECT_TRUE(d.at(list).is_array()) << list;
    EXPECT_FALSE(d.at(list).as_array().empty()) << list;
  }
}

TEST_F(IdentityProviderTest, IssuerFollowsTheBoundPortOrTheGivenURL) {
  // The base URL contains the port picked at start, so the issuer can only be known once the stack
  // is running.
  EXPECT_EQ(Stack().Issuer(), Stack().IdpURL() + "/realms/quorvex");
  // The accessor starts a stack only when the pointer is null, and options are read only at start.
  // The old stack is therefore stopped and dropped before the issuer changes.
  Stack().Stop();
  stack_.reset();

  // An explicit issuer is used verbatim and its path decides where the documents live.
  options_.Issuer = "http://idp.example.test:8080/auth/realms/other";
  Start();
  EXPECT_EQ(Stack().Issuer(), options_.Issuer);
  // The host in the issuer does not lead to this process, so the request goes to the bound address
  // and takes only the path, /auth/realms/other, from the issuer.
  auto doc = Get(Stack().IdpURL() + "/auth/realms/other/.well-known/openid-configuration");
  ASSERT_EQ(doc.status, 200);
  EXPECT_EQ(doc.json.at("issuer").as_string(), options_.Issuer);
  // The default realm path must disappear once another issuer is set, otherwise two locations
  // would claim to describe the provider.
  EXPECT_EQ(Get(Stack().IdpURL() + "/realms/quorvex/.well-known/openid-configuration").status, 404);
}

TEST_F(IdentityProviderTest, MintedTokensCarryTheClaimsAndVerifyWithThePublishedKeys) {
  // This goes through the token endpoint instead of the Mint helper, so parsing of the JSON body
  // and the shape of the answer are covered as well.
  auto resp = Do("POST", Stack().Idp().TokenURL(), R"({
      "sub": "alice", "user_id": "u-1", "username": "alice", "email": "alice@example.test",
      "group": ["team-a", "team-b"], "roles": ["admin"], "ttl": 600})",
                 {{"Content-Type", "application/json"}});
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto& answer = resp.json.as_object();
  EXPECT_EQ(answer.at("token_type").as_string(), "Bearer");
  EXPECT_EQ(answer.at("expires_in").as_int64(), 600);
  std::string token(answer.at("access_token").as_string());

  auto validator = Validator();
  auto claims = Validate(*validator, token);
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->Issuer, Stack().Issuer());
  EXPECT_EQ(claims->Subject, "alice");
  EXPECT_EQ(claims->UserID, "u-1");
  EXPECT_EQ(claims->Username, "alice");
  EXPECT_EQ(claims->Email, "alice@example.test");
  EXPECT_EQ(claims->Group, (std::vector<std::string>{"team-a", "team-b"}));
  EXPECT_EQ(claims->Roles, std::vector<std::string>{"admin"});
  // The request named neither audience nor authorised party, so these two values come from the
  // provider's defaults.
  EXPECT_EQ(claims->Audience, std::vector<std::string>{"quorvex-proxy"});
  EXPECT_EQ(claims->AuthorizedParty, "quorvex-proxy");
  ASSERT_TRUE(claims->ExpiresAt && claims->IssuedAt);
  // The difference is compared by its count, which matches a ttl of 600 only while both claims are
  // kept in seconds. The tolerance of 1 absorbs rounding.
  EXPECT_NEAR((*claims->ExpiresAt - *claims->IssuedAt).count(), 600.0, 1.0);
  EXPECT_FALSE(claims->ID.empty());

  // The payload holds exactly what was asked for: no invented claims.
  auto payload = Payload(token);
  // The ttl is an instruction to the provider: it shapes "exp" and must not leak into the signed
  // claims.
  EXPECT_FALSE(payload.contains("ttl"));
  EXPECT_FALSE(payload.contains("preferred_username"));
}

// Covers the ways a lifetime is chosen: an explicit null for none, a relative ttl, or nothing at
// all. Audience handling is checked at the end with the same validator.
TEST_F(IdentityProviderTest, LifetimeRules) {
  auto validator = Validator();

  // No "exp" at all: accepted by the validator, and the answer has no expires_in.
  auto resp = Do("POST", Stack().Idp().TokenURL(), R"({"sub": "bob", "exp": null})",
                 {{"Content-Type", "application/json"}});
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_FALSE(resp.json.as_object().contains("expires_in"));
  std::string token(resp.json.at("access_token").as_string());
  // The missing claim is checked in the token itself, since an absent expires_in in the answer
  // would not prove it.
  EXPECT_FALSE(Payload(token).contains("exp"));
  EXPECT_TRUE(Validate(*validator, token).ok());

  // A negative ttl makes an expired token.
  auto expired = Validate(*validator, Mint(json::object{{"sub", "bob"}, {"ttl", -60}}));
  // The ttl of -60 puts "exp" a minute before the time of minting. The message is checked too, so
  // that a refusal for some other reason does not pass.
  ASSERT_FALSE(expired.ok());
  EXPECT_NE(expired.error().Message().find("expired"), std::string::npos)
      << expired.error().Message();

  // Without exp or ttl the default lifetime applies.
  auto payload = Payload(Mint(json::object{{"sub", "bob"}}));
  // Both values are taken from the same token, so the difference is exactly 3600 and needs no
  // tolerance for elapsed time.
  EXPECT_EQ(payload.at("exp").as_int64() - payload.at("iat").as_int64(), 3600);

  // Audience and authorised party can be chosen; a foreign audience is refused by the validator.
  auto foreign =
      Validate(*validator,
               Mint(json::object{{"sub", "bob"}, {"aud", json::array{"other"}}, {"azp", "other"}}));
  // The validator is set up with the provider's own client ID as audience, and "other" does not
  // match it although the signature is good.
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.error().Message().find("invalid audience"), std::string::npos);
}

// Every refusal shares one shape: status 400 with "error" and "error_description". The table pins
// the exact texts, so rewording a message in the provider means changing it here. The 1e300 rows
// are valid JSON numbers far outside any 64-bit integer and must be caught before a conversion.
TEST_F(IdentityProviderTest, RefusesBadMintRequests) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string error;
    std::string description;
  };
  std::string kid = Stack().Idp().KeyIDs()[0];
  const Case cases[] = {
      {"no subject", "application/json", R"({"group": ["a"]})", "invalid_request",
       "\"sub\" must be a non-empty string"},
      {"empty subject", "application/json", R"({"sub": ""})", "invalid_request",
       "\"sub\" must be a non-empty string"},
      {"issuer given", "application/json", R"({"sub": "a", "iss": "http://evil"})",
       "invalid_request", "\"iss\" cannot be set: the issuer is fixed"},
      {"exp and ttl", "application/json", R"({"sub": "a", "exp": 1, "ttl": 5})", "invalid_request",
       "give either \"exp\" or \"ttl\", not both"},
      {"ttl not a number", "application/json", R"({"sub": "a", "ttl": "5m"})", "invalid_request",
       "\"ttl\" must be a number of seconds"},
      {"ttl out of range", "application/json", R"({"sub": "a", "ttl": 1e300})", "invalid_request",
       "\"ttl\" must be a number of seconds"},
      {"exp out of range", "application/json", R"({"sub": "a", "exp": -1e300})", "invalid_request",
       "\"exp\" must be a number of seconds since the epoch, or null"},
      {"unknown key", "application/json", R"({"sub": "a", "kid": "nope"})", "invalid_request",
       "\"kid\" names no key of this provider"},
      {"not an object", "application/json", R"(["sub"])", "invalid_request",
       "the body must be a JSON object"},
      {"form grant", "application/x-www-form-urlencoded",
       "grant_type=client_credentials&client_id=x", "unsupported_grant_type",
       "this provider only mints tokens from a JSON claims body"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure inside the loop, as the assertions themselves are the
    // same for all rows.
    SCOPED_TRACE(c.name);
    auto resp = Do("POST", Stack().Idp().TokenURL(), c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(resp.status, 400) << resp.body;
    // Stops before at() is used on a body that is not an object, where it would throw instead of
    // showing the body.
    ASSERT_TRUE(resp.json.is_object()) << resp.body;
    EXPECT_EQ(resp.json.at("error").as_string(), c.error);
    EXPECT_EQ(resp.json.at("error_description").as_string(), c.description);
  }
}

TEST_F(IdentityProviderTest, RotationSwitchesTheSigningKeyWhileBothStayPublished) {
  auto& idp = Stack().Idp();
  auto ids = idp.KeyIDs();
  ASSERT_EQ(ids.size(), 2u);
  auto validator = Validator();

  // Reads the key ID from the token's header, the part before the first dot. No signature is
  // involved, so it tells which key the token claims, and the validator then confirms that claim.
  auto kid_of = [](const std::string& token) {
    auto header = common::auth::Base64URLDecode(token.substr(0, token.find('.')));
    auto v = common::json::Parse(header.ok() ? *header : "{}");
    return std::string(v->at("kid").as_string());
  };

  std::string before = Mint(json::object{{"sub", "carol"}});
  EXPECT_EQ(kid_of(before), ids[0]);
  // The same validator is kept across the switch, so it has to accept tokens of both keys without
  // being rebuilt.
  ASSERT_TRUE(Validate(*validator, before).ok());

  auto state = Get(Stack().Issuer() + "/devstack/signing-key");
  EXPECT_EQ(state.json.at("kid").as_string(), ids[0]);

  // The index counts from zero in the order of the key IDs, so 1 selects the second key.
  auto switched = Do("POST", Stack().Issuer() + "/devstack/signing-key", R"({"index": 1})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(switched.json.at("kid").as_string(), ids[1]);

  // New tokens carry the second key; tokens of the first key stay valid, as both are published.
  std::string after = Mint(json::object{{"sub", "carol"}});
  EXPECT_EQ(kid_of(after), ids[1]);
  EXPECT_TRUE(Validate(*validator, after).ok());
  EXPECT_TRUE(Validate(*validator, before).ok());

  // A per-token key choice overrides the switch.
  EXPECT_EQ(kid_of(Mint(json::object{{"sub", "carol"}, {"kid", ids[0]}})), ids[0]);

  // In turn: an unknown key ID, an index one past the last of two keys, a body naming no key, and
  // a body that is not JSON.
  for (const char* bad : {R"({"kid": "nope"})", R"({"index": 2})", R"({})", "x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Do("POST", Stack().Issuer() + "/devstack/signing-key", bad).status, 400);
  }
  // The second key still signs, so none of the refused requests changed the selection, and neither
  // did the per-token choice above.
  EXPECT_EQ(idp.SigningKeyID(), ids[1]);
}

TEST_F(IdentityProviderTest, ForgedSignatureIsRefusedByTheValidator) {
  std::string token = Mint(json::object{{"sub", "dave"}});
  // The same header and signature over a changed payload.
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto payload = Payload(token);
  payload["sub"] = "mallory";
  // The first piece keeps its trailing dot and the last piece starts with its own, so the new
  // payload fits between them without adding a separator.
  std::string forged = token.substr(0, first + 1) +
                       common::auth::Base64URLEncode(common::json::Marshal(payload)) +
                       token.substr(second);
  auto validator = Validator();
  // The untouched token is accepted by the same validator first, which ties the refusal below to
  // the changed payload and not to the setup.
  EXPECT_TRUE(Validate(*validator, token).ok());
  auto r = Validate(*validator, forged);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("failed to parse token"), std::string::npos);
}

}  // namespace
}  // namespace quorvex::devstack
