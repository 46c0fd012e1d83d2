// Fuzz target: bearer-token validation and the identity provider's key set.
//
// The first byte of the input picks what the rest is (its value modulo 3):
//   0  a compact token, validated as the authentication filter does (`IDP::ValidateToken`)
//      against a key set that holds the target's own RSA key under the key ID "k1";
//   1  a token header and payload (JSON texts, separated by the first zero byte), which the
//      target encodes and signs with its key (RS256, or RS384/RS512 when the header names
//      them) before validating, so that the claim checks behind the signature are reached;
//   2  a key-set document served by the identity provider, against which a token signed with
//      the target's key under "k1" is validated (key-set decoding, RSA keys from "n" and "e").
// A validated token's claims are put into a request context and read back as the handlers do.
//
// Properties: no sanitizer report; a token is accepted only with the configured issuer and an
// audience (or authorized party) that is configured; the user read back from the context is
// the one built from the accepted claims.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/auth/base64url.hpp"
#include "common/auth/idp.hpp"
#include "common/auth/user_context.hpp"
#include "common/json/json.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace quorvex;
namespace auth = common::auth;

constexpr std::string_view kIssuer = "https://idp.example.com/realms/quorvex";
constexpr std::string_view kAudience = "quorvex";

// The key-set endpoint: one fixed document per validator.
class StaticKeySet : public auth::KeySetFetcher {
 public:
  explicit StaticKeySet(std::string body) : body_(std::move(body)) {}
  boost::asio::awaitable<common::Result<auth::FetchedDocument>> Get(
      common::Context, std::string, common::http::Headers) override {
    co_return auth::FetchedDocument{200, body_, {}};
  }

 private:
  std::string body_;
};

struct Signer {
  std::shared_ptr<EVP_PKEY> key;
  std::string keySet;     // {"keys": [the public half under "k1"]}
  std::string goodToken;  // signed with the key under "k1", valid for a day

  Signer() {
    // 1024 bits keep the signing of every input of mode 1 cheap; the size is not under test.
    key.reset(EVP_RSA_gen(1024), EVP_PKEY_free);
    if (!key) fuzz::Fail("cannot generate the RSA key");
    keySet = common::json::Marshal(boost::json::object{
        {"keys", boost::json::array{boost::json::object{
                     {"kty", "RSA"},
                     {"kid", "k1"},
                     {"use", "sig"},
                     {"alg", "RS256"},
                     {"n", Number(OSSL_PKEY_PARAM_RSA_N)},
                     {"e", Number(OSSL_PKEY_PARAM_RSA_E)}}}}});
    auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                   .count();
    goodToken = Sign(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                     common::json::Marshal(boost::json::object{
                         {"iss", kIssuer}, {"aud", kAudience}, {"sub", "alice"}, {"exp", exp}}));
  }

  std::string Number(const char* name) const {
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key.get(), name, &bn)) fuzz::Fail("cannot read the RSA key");
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(bn);
    return auth::Base64URLEncode(bytes);
  }

  // header.payload.signature with the digest the header's "alg" names (SHA-256 otherwise).
  std::string Sign(std::string_view header, std::string_view payload) const {
    const EVP_MD* md = EVP_sha256();
    if (header.find("RS384") != std::string_view::npos) md = EVP_sha384();
    if (header.find("RS512") != std::string_view::npos) md = EVP_sha512();
    std::string input = auth::Base64URLEncode(header) + "." + auth::Base64URLEncode(payload);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t len = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) <= 0 ||
        EVP_DigestSign(ctx.get(), nullptr, &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) <= 0) {
      fuzz::Fail("cannot sign");
    }
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) <= 0) {
      fuzz::Fail("cannot sign");
    }
    sig.resize(len);
    return input + "." + auth::Base64URLEncode(sig);
  }
};

std::shared_ptr<auth::Provider> Validator(std::string keySet) {
  auth::IDP settings;
  settings.Issuer = std::string(kIssuer);
  settings.Audience = {std::string(kAudience), "account"};
  auto provider = auth::NewAuthProvider(
      settings, [keySet](common::Nanos) { return std::make_shared<StaticKeySet>(keySet); });
  if (!provider) fuzz::Fail("cannot build the validator");
  return *provider;
}

void CheckAccepted(const auth::Claims& claims) {
  if (claims.Issuer != kIssuer) fuzz::Fail("accepted a token of another issuer: " + claims.Issuer);
  bool audience = claims.AuthorizedParty == kAudience || claims.AuthorizedParty == "account";
  for (const auto& a : claims.Audience) audience = audience || a == kAudience || a == "account";
  if (!audience) fuzz::Fail("accepted a token for another audience");

  auto ctx = auth::WithClaims(common::Context::Background(), &claims);
  auto user = auth::UserFromContext(ctx);
  if (claims.UserID.empty()) {
    if (user) fuzz::Fail("a user without an ID was read from the context");
    return;
  }
  if (!user) fuzz::Fail("the claims' user is not in the context: " + user.error().Message());
  if (user->ID != claims.UserID || user->Groups != claims.Group) {
    fuzz::Fail("the user read from the context differs from the claims");
  }
  auto back = auth::ClaimsFromContext(ctx);
  if (!back || back->UserID != claims.UserID) fuzz::Fail("the claims do not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer* signer = new Signer();
  static const std::shared_ptr<auth::Provider> withOwnKey = Validator(signer->keySet);
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::shared_ptr<auth::Provider> validator = withOwnKey;
  std::string token;
  switch (data[0] % 3) {
    case 0:
      token = rest;
      break;
    case 1: {
      auto cut = rest.find('\0');
      if (cut == std::string_view::npos) return 0;
      token = signer->Sign(rest.substr(0, cut), rest.substr(cut + 1));
      break;
    }
    default:
      validator = Validator(std::string(rest));
      token = signer->goodToken;
      break;
  }

  boost::asio::io_context io;
  std::optional<common::Result<auth::Claims>> result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        result = co_await validator->ValidateToken(common::Context::Background(), token);
      },
      boost::asio::detached);
  io.run();
  if (!result) fuzz::Fail("the validation did not finish");
  if (*result) CheckAccepted(**result);
  return 0;
}
