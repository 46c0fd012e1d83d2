/*
 * Generates an RSA key pair, exports its public half as a key-set entry and signs claims with its
 * private half. The same `kid_` goes into the key-set entry and into the header of each token,
 * which is how a verifier finds the matching key. OpenSSL failures come back as errors carrying
 * OpenSSL's own text.
 */
#include "tools/devstack/signing_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <vector>

#include "common/auth/base64url.hpp"
#include "common/auth/jwks.hpp"
#include "common/json/json.hpp"

namespace quorvex::devstack {
namespace {

namespace json = boost::json;
using common::Errorf;
using common::auth::Base64URLEncode;
using common::auth::OpenSSLErrorText;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The big-endian bytes of an RSA parameter of `key`, in base64url.
std::string KeyNumber(EVP_PKEY* key, const char* name) {
  // With a null `raw` OpenSSL allocates the number and hands over ownership; `bn` frees it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  std::unique_ptr<BIGNUM, BnFree> bn(raw);
  // Sized without leading zero bytes: an exponent of 65537 becomes the three bytes 01 00 01,
  // "AQAB" in base64url.
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  return Base64URLEncode(bytes);
}

}  // namespace

SigningKey::SigningKey(std::string kid, std::shared_ptr<EVP_PKEY> key)
    : kid_(std::move(kid)), key_(std::move(key)) {}

common::Result<SigningKey> SigningKey::Generate(std::string kid, int bits) {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  if (!raw) return Errorf("failed to generate RSA key: {}", OpenSSLErrorText());
  // Copies of a SigningKey share one key pair, freed with the last of them.
  return SigningKey(std::move(kid), std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free));
}

json::object SigningKey::JWK() const {
  return json::object{{"kid", kid_},
                      {"kty", "RSA"},
                      {"alg", "RS256"},
                      {"use", "sig"},
                      {"n", KeyNumber(key_.get(), OSSL_PKEY_PARAM_RSA_N)},
                      {"e", KeyNumber(key_.get(), OSSL_PKEY_PARAM_RSA_E)}};
}

common::Result<std::string> SigningKey::SignToken(const json::object& claims) const {
  json::object header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", kid_}};
  // The signature covers this exact encoded text, so the token must be built from `input` itself
  // and not from claims serialized again.
  std::string input = Base64URLEncode(common::json::Marshal(header)) + "." +
                      Base64URLEncode(common::json::Marshal(claims));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::size_t size = 0;
  // The null buffer makes this first EVP_DigestSign report the size needed, 256 bytes for a
  // 2048-bit key. RSA keys default to PKCS#1 v1.5 padding, which RS256 requires.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return Errorf("failed to sign token: {}", OpenSSLErrorText());
  }
  std::vector<unsigned char> sig(size);
  if (EVP_DigestSign(md.get(), sig.data(), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Errorf("failed to sign token: {}", OpenSSLErrorText());
  }
  input += '.';
  input += Base64URLEncode(std::string_view(reinterpret_cast<const char*>(sig.data()), size));
  return input;
}

}  // namespace quorvex::devstack
