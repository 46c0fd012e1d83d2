/*
 * Turns a key-set document into JWK records and a single record into an OpenSSL public key.
 * ParseJWKS only checks JSON shape and copies strings; decoding the numbers waits until
 * RSAPublicKeyFromJWK, so a key that does not convert fails alone. OpenSSL objects sit in owning
 * pointers, which release them on each early return.
 */
#include "common/auth/jwks.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>

#include "common/auth/base64url.hpp"

namespace quorvex::common::auth {
namespace {

namespace json = boost::json;

// An absent or null member counts as success and leaves `out` as it was; only a value of another
// type gives an error.
Error ReadMember(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return {};
  auto* s = it->value().if_string();
  if (!s) return Errorf("key member \"{}\" must be a string", key);
  out.assign(s->data(), s->size());
  return {};
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

std::string OpenSSLErrorText() {
  // Takes the oldest queued error, then empties the queue so that leftovers cannot show up in the
  // text of a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<JWKS> ParseJWKS(std::string_view body) {
  boost::system::error_code ec;
  auto doc = json::parse(body, ec);
  if (ec) return NewError(ec.message());
  auto* root = doc.if_object();
  if (!root) return NewError("key set must be a JSON object");
  JWKS set;
  auto it = root->find("keys");
  // A document without "keys" is a valid, empty set, not an error.
  if (it == root->end() || it->value().is_null()) return set;
  auto* keys = it->value().if_array();
  if (!keys) return NewError("\"keys\" must be a list");
  set.Keys.reserve(keys->size());
  for (const auto& k : *keys) {
    auto* o = k.if_object();
    if (!o) return NewError("every entry of \"keys\" must be an object");
    JWK jwk;
    Error errs[] = {ReadMember(*o, "kty", jwk.KeyType), ReadMember(*o, "use", jwk.Use),
                    ReadMember(*o, "kid", jwk.KeyID),   ReadMember(*o, "alg", jwk.Algorithm),
                    ReadMember(*o, "n", jwk.N),         ReadMember(*o, "e", jwk.E)};
    // The first error in list order wins, and one bad member rejects the whole document, even in
    // an entry that is not an RSA key.
    for (auto& e : errs) {
      if (e) return e;
    }
    set.Keys.push_back(std::move(jwk));
  }
  return set;
}

Result<RSAPublicKey> RSAPublicKeyFromJWK(const JWK& jwk) {
  auto n = Base64URLDecode(jwk.N);
  if (!n) return Errorf("failed to decode modulus: {}", n.error());
  auto e = Base64URLDecode(jwk.E);
  if (!e) return Errorf("failed to decode exponent: {}", e.error());

  // The exponent is read as a machine integer, as the key set's producers write it.
  std::size_t first = e->find_first_not_of('\0');
  std::string_view eDigits =
      first == std::string::npos ? std::string_view() : std::string_view(*e).substr(first);
  if (eDigits.size() > sizeof(std::uint64_t)) {
    return Errorf("failed to decode exponent: {}", NewError("exponent does not fit in 64 bits"));
  }
  std::uint64_t exponent = 0;
  // Big-endian: bytes 01 00 01 give 1, then 256, then 65537. The bytes are unsigned so that values
  // from 0x80 up are not sign-extended.
  for (unsigned char b : eDigits) exponent = exponent << 8 | b;

  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                                               static_cast<int>(n->size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> be(BN_new());
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The null tests come first, so no call below sees a failed allocation. The builder refers to
  // both numbers until it is converted to parameters, so they must outlive that step.
  if (!bn || !be || !bld || !BN_set_word(be.get(), exponent) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get())) {
    return Errorf("failed to build RSA public key: {}", OpenSSLErrorText());
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return Errorf("failed to build RSA public key: {}", OpenSSLErrorText());
  }
  // The shared pointer takes ownership and needs the explicit deleter, since EVP_PKEY is opaque
  // and can only be released by OpenSSL.
  return RSAPublicKey(pkey, EVP_PKEY_free);
}

}  // namespace quorvex::common::auth
