/*
 * Exercises token handling from the bottom up: unpadded base64url, decoding a token into header
 * and claims, checking its signature and times, mapping a header algorithm to a signing method,
 * and turning key-set JSON into RSA keys. Tokens are minted with a shared RSA test key where a
 * real signature matters, and glued together from encoded JSON where only parsing does. Decoding
 * proves nothing about authenticity; it is a separate step that must succeed before VerifyToken
 * gets the decoded token together with its raw text. Table rows run in loops under a trace, so a
 * failure shows which row broke.
 */
#include "common/auth/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json/serialize.hpp>

#include "common/auth/base64url.hpp"
#include "common/auth/errors.hpp"
#include "common/auth/jwks.hpp"
#include "support/jwt_mint.hpp"

namespace quorvex::common::auth {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using quorvex::testing::MintToken;
using quorvex::testing::RsaTestKey;
using quorvex::testing::TokenAlg;
using Clock = std::chrono::system_clock;

// Encodes the text as given without parsing it, so broken JSON such as "{" can be made into a
// segment too.
std::string Segment(std::string_view jsonText) {
  return Base64URLEncode(jsonText);
}

TEST(Base64URL, EncodesAndDecodesWithoutPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Lengths 0 to 6 cover each remainder modulo 3: one leftover byte gives two characters ("f" to
  // "Zg"), two give three ("fo" to "Zm8"), and '=' is not added to fill the group.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "-_-_"},  // the two characters that differ from standard base64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64URLEncode(c.bytes), c.text);
    auto back = Base64URLDecode(c.text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64URL, RejectsPaddingForeignCharactersAndTruncation) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The reported offset counts from zero and points at the first character that can't be used: the
  // first '=' of "Zg==" is at 2. "Zm9vY" has only legal characters, but the fifth stands alone in
  // its group and carries 6 bits, too few for a byte, so the error names offset 4.
  const Case cases[] = {
      {"Zg==", "illegal base64 data at input byte 2"},
      {"Zm+v", "illegal base64 data at input byte 2"},
      {"Zm/v", "illegal base64 data at input byte 2"},
      {"Zm9 v", "illegal base64 data at input byte 3"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Base64URLDecode(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(DecodeToken, ReadsHeaderAndClaims) {
  // "group" and "groups" hold different values, so reading the list from the wrong name would show
  // up below. The nested "unknown" claim must be ignored rather than make decoding fail.
  json::object claims{{"iss", "https://idp"},
                      {"sub", "s"},
                      {"aud", json::array{"a", "b"}},
                      {"exp", 1700000000.5},
                      {"nbf", 1600000000},
                      {"iat", 1600000000},
                      {"jti", "id-1"},
                      {"user_id", "u1"},
                      {"username", "bob"},
                      {"email", "bob@example.com"},
                      {"roles", json::array{"r1", "r2"}},
                      {"group", json::array{"g1"}},
                      {"groups", json::array{"not-read"}},
                      {"token_type", "Bearer"},
                      {"tenant_id", "t"},
                      {"resource", "res"},
                      {"scope", "openid email"},
                      {"preferred_username", "bobby"},
                      {"given_name", "Bob"},
                      {"family_name", "Builder"},
                      {"email_verified", true},
                      {"name", "Bob Builder"},
                      {"azp", "proxy"},
                      {"unknown", {{"nested", 1}}}};
  auto raw = MintToken(TokenAlg::RS256, RsaTestKey::Shared(0), {{"kid", "k1"}}, claims);
  auto t = DecodeToken(raw);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(FormatValue(t->Alg), "RS256");
  ASSERT_TRUE(t->KeyID.has_value());
  EXPECT_EQ(FormatValue(*t->KeyID), "k1");
  // The signed bytes are the header and payload with the dot between them, which is the prefix of
  // the raw text up to, but not including, the last dot.
  EXPECT_EQ(t->SigningInputSize, raw.rfind('.'));
  // A 2048-bit RSA signature is 2048 / 8 = 256 bytes, so this also shows that the field holds the
  // decoded bytes and not their 342 base64url characters.
  EXPECT_EQ(t->Signature.size(), 256u);

  const Claims& c = t->Claims;
  EXPECT_EQ(c.Issuer, "https://idp");
  EXPECT_EQ(c.Subject, "s");
  EXPECT_EQ(c.Audience, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(c.ExpiresAt && c.NotBefore && c.IssuedAt);
  // The half second must survive, so the time point has to count fractional seconds; a
  // whole-second type would give 1700000000.
  EXPECT_DOUBLE_EQ(c.ExpiresAt->time_since_epoch().count(), 1700000000.5);
  EXPECT_DOUBLE_EQ(c.NotBefore->time_since_epoch().count(), 1600000000);
  EXPECT_EQ(c.ID, "id-1");
  EXPECT_EQ(c.UserID, "u1");
  EXPECT_EQ(c.Username, "bob");
  EXPECT_EQ(c.Email, "bob@example.com");
  EXPECT_EQ(c.Roles, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(c.Group, std::vector<std::string>{"g1"});
  EXPECT_EQ(c.TokenType, "Bearer");
  EXPECT_EQ(c.TenantID, "t");
  EXPECT_EQ(c.Resource, "res");
  EXPECT_EQ(c.Scope, "openid email");
  EXPECT_EQ(c.PreferredUsername, "bobby");
  EXPECT_EQ(c.GivenName, "Bob");
  EXPECT_EQ(c.FamilyName, "Builder");
  EXPECT_TRUE(c.EmailVerified);
  EXPECT_EQ(c.Name, "Bob Builder");
  EXPECT_EQ(c.AuthorizedParty, "proxy");
}

TEST(DecodeToken, AbsentAndNullClaimsStayEmpty) {
  // The closing dot is needed: it makes an empty third segment, which decodes to a signature of no
  // bytes. JSON null is treated like an absent claim and not as a wrong type.
  auto raw = Segment(R"({"alg":"RS256"})") + "." +
             Segment(R"({"aud":null,"exp":null,"roles":null,"email":null})") + ".";
  auto t = DecodeToken(raw);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_FALSE(t->KeyID.has_value());
  EXPECT_TRUE(t->Claims.Audience.empty());
  EXPECT_FALSE(t->Claims.ExpiresAt.has_value());
  EXPECT_TRUE(t->Claims.Roles.empty());
  EXPECT_TRUE(t->Claims.Email.empty());
  EXPECT_TRUE(t->Signature.empty());
}

TEST(DecodeToken, MalformedTokens) {
  // Both parts are valid on their own, so a row built from them fails only because of what it
  // changes.
  const std::string header = Segment(R"({"alg":"RS256","kid":"k1"})");
  const std::string payload = Segment(R"({"sub":"s"})");
  struct Case {
    std::string raw;
    std::string error;  // after "token is malformed: "
  };
  // Exactly three segments are accepted: the empty text, two segments and four are all refused.
  // The later rows break the header, claims or signature in turn, and the message names the part.
  // A single string is not accepted for "roles", and one number among the strings spoils the whole
  // "aud" list.
  const Case cases[] = {
      {"", "token contains an invalid number of segments"},
      {header + "." + payload, "token contains an invalid number of segments"},
      {header + "." + payload + ".c.d", "token contains an invalid number of segments"},
      {"e30=." + payload + ".",
       "could not base64 decode header: illegal base64 data at input byte 3"},
      {header + ".*.", "could not base64 decode claim: illegal base64 data at input byte 0"},
      {header + "." + payload + ".a+b",
       "could not base64 decode signature: illegal base64 data at input byte 1"},
      {Segment("[1]") + "." + payload + ".", "could not JSON decode header: "},
      {Segment("{") + "." + payload + ".", "could not JSON decode header: "},
      {header + "." + Segment("\"s\"") + ".", "could not JSON decode claim: "},
      {header + "." + Segment(R"({"exp":"tomorrow"})") + ".",
       "could not JSON decode claim: claim \"exp\" must be a number"},
      {header + "." + Segment(R"({"aud":["a",1]})") + ".",
       "could not JSON decode claim: claim \"aud\" must be a list of strings"},
      {header + "." + Segment(R"({"roles":"admin"})") + ".",
       "could not JSON decode claim: claim \"roles\" must be a list of strings"},
      {header + "." + Segment(R"({"email_verified":"yes"})") + ".",
       "could not JSON decode claim: claim \"email_verified\" must be a boolean"},
      {header + "." + Segment(R"({"sub":42})") + ".",
       "could not JSON decode claim: claim \"sub\" must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto t = DecodeToken(c.raw);
    ASSERT_FALSE(t.ok());
    EXPECT_TRUE(Is(t.error(), ErrTokenMalformed));
    auto want = "token is malformed: " + c.error;
    // Only the start is compared, because for invalid JSON some rows leave the detail after the
    // colon open.
    EXPECT_EQ(t.error().Message().substr(0, want.size()), want);
  }
}

// Gives the verification tests one fixed time and one key, both const, so the outcome does not
// depend on the machine's clock or on the order of the tests.
class VerifyTokenTest : public ::testing::Test {
 protected:
  // Takes the test key's JWK form and runs it through RSAPublicKeyFromJWK, so these tests verify
  // with a key that went through the same conversion as one from a key set. Only the type, modulus
  // and exponent are filled in.
  static RSAPublicKey PublicKey(const RsaTestKey& k) {
    JWK jwk;
    auto o = k.JWK("k");
    jwk.KeyType = "RSA";
    jwk.N = std::string(o.at("n").as_string());
    jwk.E = std::string(o.at("e").as_string());
    auto key = RSAPublicKeyFromJWK(jwk);
    EXPECT_TRUE(key.ok()) << key.error().Message();
    return *key;
  }

  // Decodes first, then verifies, and returns the verification error, which is empty for a valid
  // token. Rows passed here must therefore decode; a token that is malformed would fail the
  // expectation instead of testing verification.
  Error Verify(const std::string& raw, SigningMethod m, const RSAPublicKey& key,
               Clock::time_point now) {
    auto t = DecodeToken(raw);
    EXPECT_TRUE(t.ok());
    return VerifyToken(raw, *t, m, key.get(), now);
  }

  const Clock::time_point now_ = Clock::time_point(1700000000s);
  const RSAPublicKey keyA_ = PublicKey(RsaTestKey::Shared(0));
};

TEST_F(VerifyTokenTest, TimeClaimsHaveNoLeeway) {
  struct Case {
    const char* name;
    json::object claims;
    Error want;  // empty: valid
  };
  const long long t = 1700000000;
  // The expiry bound is exclusive and the not-before bound inclusive: at t itself "exp" has passed
  // while "nbf" is met. Fractions count, so t + 0.5 is still ahead of now, which truncating to t
  // would turn into an expired token. "iat" is not held against the clock, even a day ahead.
  const Case cases[] = {
      {"no time claims", {}, {}},
      {"exp one second ahead", {{"exp", t + 1}}, {}},
      {"exp now", {{"exp", t}}, ErrTokenExpired},
      {"exp just passed", {{"exp", t - 0.25}}, ErrTokenExpired},
      {"exp a fraction ahead", {{"exp", t + 0.5}}, {}},
      {"nbf now", {{"nbf", t}}, {}},
      {"nbf one second ahead", {{"nbf", t + 1}}, ErrTokenNotValidYet},
      {"iat far ahead", {{"iat", t + 86400}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = MintToken(TokenAlg::RS256, RsaTestKey::Shared(0), {{"kid", "k"}}, c.claims);
    auto err = Verify(raw, SigningMethod::RS256, keyA_, now_);
    if (!c.want) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(Is(err, c.want)) << err.Message();
      // A time failure matches two errors, the specific one and the general one for invalid
      // claims, so callers can test for either.
      EXPECT_TRUE(Is(err, ErrTokenInvalidClaims));
    }
  }
}

TEST_F(VerifyTokenTest, SignatureMustMatchKeyMethodAndBytes) {
  json::object claims{{"sub", "s"}};
  auto rs256 = MintToken(TokenAlg::RS256, RsaTestKey::Shared(0), {}, claims);
  auto rs512 = MintToken(TokenAlg::RS512, RsaTestKey::Shared(0), {}, claims);
  auto flipped = rs256;
  // The last character of a 256-byte signature carries only 2 signature bits and 4 spare ones, so
  // changing it might leave the bytes alike. One further in always alters them, and choosing 'B'
  // when 'A' is already there guarantees a difference.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string raw;
    SigningMethod method;
    RSAPublicKey key;
    bool valid;
  };
  // The damaged rows must still decode. Cutting 4 of the 342 characters leaves 338, a legal
  // base64url length that gives 253 bytes; removing the signature keeps the final dot and so the
  // third segment. The RS512 token read as RS256 shows that the method passed in decides the hash.
  const Case cases[] = {
      {"RS256", rs256, SigningMethod::RS256, keyA_, true},
      {"RS512", rs512, SigningMethod::RS512, keyA_, true},
      {"RS512 read as RS256", rs512, SigningMethod::RS256, keyA_, false},
      {"other key", rs256, SigningMethod::RS256, PublicKey(RsaTestKey::Shared(1)), false},
      {"signature byte changed", flipped, SigningMethod::RS256, keyA_, false},
      {"signature cut", rs256.substr(0, rs256.size() - 4), SigningMethod::RS256, keyA_, false},
      {"signature removed", rs256.substr(0, rs256.rfind('.') + 1), SigningMethod::RS256, keyA_,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = Verify(c.raw, c.method, c.key, now_);
    if (c.valid) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Wrong key, wrong method and damaged bytes share one message, so the text does not tell
      // which of them it was.
      EXPECT_EQ(err.Message(), "token signature is invalid: verification error");
      EXPECT_TRUE(Is(err, ErrTokenSignatureInvalid));
    }
  }
}

TEST(SigningMethod, OnlyRsaPkcs1Algorithms) {
  struct Case {
    json::value alg;
    std::optional<SigningMethod> want;
  };
  // Names match exactly, including case, so "rs256" is refused. Other signature families, the
  // shared-secret HS256 and "none" give no method, and so do values that aren't strings, such as
  // null or 256, without an exception.
  const Case cases[] = {
      {"RS256", SigningMethod::RS256}, {"RS384", SigningMethod::RS384},
      {"RS512", SigningMethod::RS512}, {"rs256", std::nullopt},
      {"PS256", std::nullopt},         {"ES256", std::nullopt},
      {"HS256", std::nullopt},         {"none", std::nullopt},
      {nullptr, std::nullopt},         {256, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::serialize(c.alg));
    EXPECT_EQ(RSASigningMethod(c.alg), c.want);
  }
  // Null has its own text, and strings come out without the quotes that JSON serialization would
  // add.
  EXPECT_EQ(FormatValue(nullptr), "<nil>");
  EXPECT_EQ(FormatValue(256), "256");
  EXPECT_EQ(FormatValue("HS256"), "HS256");
}

TEST(RSAPublicKeyFromJWK, ConvertsAndReportsDecodingFailures) {
  auto o = RsaTestKey::Shared(0).JWK("k");
  JWK good{"RSA",
           "sig",
           "k",
           "RS256",
           std::string(o.at("n").as_string()),
           std::string(o.at("e").as_string())};
  auto key = RSAPublicKeyFromJWK(good);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);

  struct Case {
    const char* name;
    std::string n, e;
    std::string error;
  };
  // Each row spoils one of the two numbers, and the prefix says which. Nine bytes of 0x01 make a
  // number wider than 64 bits, which is refused although its base64url is valid.
  const Case cases[] = {
      {"modulus", "a=b", good.E, "failed to decode modulus: illegal base64 data at input byte 1"},
      {"exponent", good.N, "AQ+B",
       "failed to decode exponent: illegal base64 data at input byte 2"},
      {"exponent too wide", good.N, Base64URLEncode(std::string(9, '\x01')),
       "failed to decode exponent: exponent does not fit in 64 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JWK jwk = good;
    jwk.N = c.n;
    jwk.E = c.e;
    auto r = RSAPublicKeyFromJWK(jwk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Leading zero bytes of a wide exponent still leave a machine integer.
  JWK padded = good;
  // The length 11 is passed because the literal contains zero bytes and would otherwise end at the
  // first. After eight zeros the value is 0x010001, or 65537, so the limit applies to the number
  // and not to its byte count.
  padded.E = Base64URLEncode(std::string("\0\0\0\0\0\0\0\0\x01\x00\x01", 11));
  EXPECT_TRUE(RSAPublicKeyFromJWK(padded).ok());
}

TEST(ParseJWKS, ReadsKeysAndRefusesWrongTypes) {
  // Members that aren't used, "x5c" and "other", are skipped. The EC entry stays in the set with
  // an empty modulus: parsing does not filter by key type.
  auto set = ParseJWKS(
      R"({"keys":[{"kty":"RSA","kid":"a","use":"sig","alg":"RS256","n":"AQ","e":"AQAB","x5c":["..."]},
                                   {"kty":"EC","kid":"b"}],"other":1})");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  ASSERT_EQ(set->Keys.size(), 2u);
  EXPECT_EQ(set->Keys[0].KeyType, "RSA");
  EXPECT_EQ(set->Keys[0].KeyID, "a");
  EXPECT_EQ(set->Keys[0].Use, "sig");
  EXPECT_EQ(set->Keys[0].Algorithm, "RS256");
  EXPECT_EQ(set->Keys[0].N, "AQ");
  EXPECT_EQ(set->Keys[0].E, "AQAB");
  EXPECT_EQ(set->Keys[1].KeyType, "EC");
  EXPECT_TRUE(set->Keys[1].N.empty());

  // A missing "keys" member means an empty set, not an error.
  auto empty = ParseJWKS(R"({})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Keys.empty());

  struct Case {
    std::string body;
    std::string error;
  };
  // One wrongly typed entry or member fails the whole set instead of being left out.
  const Case cases[] = {
      {"[]", "key set must be a JSON object"},
      {R"({"keys":"x"})", "\"keys\" must be a list"},
      {R"({"keys":[1]})", "every entry of \"keys\" must be an object"},
      {R"({"keys":[{"kid":5}]})", "key member \"kid\" must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ParseJWKS(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_FALSE(ParseJWKS("{").ok());
}

}  // namespace
}  // namespace quorvex::common::auth
