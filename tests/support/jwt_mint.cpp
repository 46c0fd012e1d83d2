/*
 * Builds signed compact tokens and the key sets to check them against, using OpenSSL. `MintToken`
 * serializes header and claims, joins their base64url forms with a dot, and signs exactly that
 * text with the routine for the algorithm; `JWK` and `KeySetDocument` publish the RSA public half.
 * RSA keys come from the caller, while the EC key and the HMAC secret are fixed inside this code
 * and have no key-set entry here. OpenSSL failures that are checked surface as exceptions through
 * `Check`.
 */
#include "support/jwt_mint.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/auth/base64url.hpp"

namespace quorvex::testing {
namespace {

using common::auth::Base64URLEncode;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("jwt_mint: ") + what + " failed");
}

std::string BigNumParam(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which is then ours to free.
  BIGNUM* bn = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, "EVP_PKEY_get_bn_param");
  // Sized to the minimal big-endian form without leading zero bytes, as a JWK's "n" and "e" need.
  // The exponent 65537 gives the three bytes 01 00 01, "AQAB" in base64url.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

const EVP_MD* DigestOf(TokenAlg alg) {
  switch (alg) {
    case TokenAlg::RS384:
      return EVP_sha384();
    case TokenAlg::RS512:
      return EVP_sha512();
    // RS256, PS256 and ES256 all end up here with SHA-256.
    default:
      return EVP_sha256();
  }
}

std::string DigestSign(EVP_PKEY* key, TokenAlg alg, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Owned by `md`, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  Check(EVP_DigestSignInit(md.get(), &pctx, DigestOf(alg), nullptr, key) == 1,
        "EVP_DigestSignInit");
  if (alg == TokenAlg::PS256) {
    Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1, "PSS padding");
    // The salt is as long as the digest, 32 bytes for SHA-256, which is what PS256 prescribes.
    Check(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1, "PSS salt");
  }
  auto* data = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t len = 0;
  // With a null output this call only reports the largest possible signature size; the second call
  // signs.
  Check(EVP_DigestSign(md.get(), nullptr, &len, data, input.size()) == 1, "EVP_DigestSign size");
  std::string sig(len, '\0');
  Check(EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                       input.size()) == 1,
        "EVP_DigestSign");
  // The real length can be below that maximum, since a DER-encoded ECDSA signature varies in size.
  sig.resize(len);
  return sig;
}

// JWS carries an ECDSA signature as r || s, each padded to the curve size, not as DER.
std::string EcdsaJwsSignature(std::string_view input) {
  // Generated on first use and kept for the process, so all ES256 tokens of a run share one key.
  static std::shared_ptr<EVP_PKEY> ecKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(ecKey != nullptr, "EVP_EC_gen");
  std::string der = DigestSign(ecKey.get(), TokenAlg::ES256, input);
  // d2i_ECDSA_SIG advances this pointer, so it works on a copy and not on the string's own.
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())), ECDSA_SIG_free);
  Check(sig != nullptr, "d2i_ECDSA_SIG");
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Padding on the left keeps both halves at 32 bytes: an r of 31 bytes gets one leading zero, and
  // s still starts at offset 32.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + 32, 32);
  return out;
}

std::string HmacSignature(std::string_view input) {
  static constexpr std::string_view kSecret = "test-secret";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac,
             &len) != nullptr,
        "HMAC");
  return std::string(reinterpret_cast<char*>(mac), len);
}

}  // namespace

RsaTestKey::RsaTestKey(int bits) : key_(EVP_RSA_gen(static_cast<unsigned>(bits)), EVP_PKEY_free) {
  Check(key_ != nullptr, "EVP_RSA_gen");
}

const RsaTestKey& RsaTestKey::Shared(int index) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<RsaTestKey>> keys;
  // Held during generation too, so two threads asking for the same index get one key. Entries are
  // never removed, so the returned reference stays valid while others are added.
  std::lock_guard lk(mu);
  auto& slot = keys[index];
  if (!slot) slot = std::make_unique<RsaTestKey>();
  return *slot;
}

boost::json::object RsaTestKey::JWK(std::string_view kid) const {
  return {{"kty", "RSA"},
          {"kid", kid},
          {"use", "sig"},
          {"alg", "RS256"},
          {"n", Base64URLEncode(BigNumParam(key_.get(), OSSL_PKEY_PARAM_RSA_N))},
          {"e", Base64URLEncode(BigNumParam(key_.get(), OSSL_PKEY_PARAM_RSA_E))}};
}

std::string_view AlgName(TokenAlg alg) {
  switch (alg) {
    case TokenAlg::RS256:
      return "RS256";
    case TokenAlg::RS384:
      return "RS384";
    case TokenAlg::RS512:
      return "RS512";
    case TokenAlg::PS256:
      return "PS256";
    case TokenAlg::ES256:
      return "ES256";
    case TokenAlg::HS256:
      return "HS256";
    case TokenAlg::None:
      return "none";
  }
  return "";
}

std::string MintToken(TokenAlg alg, const RsaTestKey& key, const boost::json::object& header,
                      const boost::json::object& claims) {
  boost::json::object h{{"alg", AlgName(alg)}, {"typ", "JWT"}};
  // The caller's members go in after the defaults and change only the header text. The signature
  // still follows the `alg` argument, so RS256 with a header "alg" of "HS256" yields a token that
  // claims HS256 but carries an RSA signature.
  for (const auto& m : header) {
    if (m.key() == "alg" && m.value().is_null()) {
      h.erase("alg");
    } else {
      h[m.key()] = m.value();
    }
  }
  std::string input = Base64URLEncode(boost::json::serialize(h)) + "." +
                      Base64URLEncode(boost::json::serialize(claims));
  std::string sig;
  switch (alg) {
    case TokenAlg::RS256:
    case TokenAlg::RS384:
    case TokenAlg::RS512:
    case TokenAlg::PS256:
      sig = DigestSign(key.Get(), alg, input);
      break;
    case TokenAlg::ES256:
      sig = EcdsaJwsSignature(input);
      break;
    case TokenAlg::HS256:
      sig = HmacSignature(input);
      break;
    // The signature stays empty, yet the second dot is still written, so the token ends in ".".
    case TokenAlg::None:
      break;
  }
  return input + "." + Base64URLEncode(sig);
}

std::string KeySetDocument(const std::vector<boost::json::object>& keys) {
  boost::json::array list;
  for (const auto& k : keys) list.push_back(k);
  return boost::json::serialize(boost::json::object{{"keys", std::move(list)}});
}

// A negative offset gives a time in the past, for example -60 for a claim that lapsed a minute
// ago.
long long UnixIn(long long offsetSeconds) {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + offsetSeconds;
}

}  // namespace quorvex::testing
