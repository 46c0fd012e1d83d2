/*
 * Takes a compact token apart and checks it in two stages that share a Token. Decoding copies what
 * must survive into the Token and records how long the signed prefix is. Verification needs the
 * same raw text again, because the signature covers the encoded characters and not the decoded
 * values. The method it takes can come from RSASigningMethod applied to the token's Alg. Failures
 * come back as Error values that start with one of the token errors.
 */
#include "common/auth/jwt.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/auth/base64url.hpp"
#include "common/auth/errors.hpp"
#include "common/auth/jwks.hpp"

namespace quorvex::common::auth {
namespace {

namespace json = boost::json;

Error Malformed(std::string_view what, const Error& cause) {
  return Errorf("{}: {}: {}", ErrTokenMalformed, what, cause);
}

// Digests are fetched once: an implicit fetch per verification takes a global lock in OpenSSL 3.
const EVP_MD* Digest(SigningMethod m) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (m) {
    case SigningMethod::RS256:
      return sha256;
    case SigningMethod::RS384:
      return sha384;
    case SigningMethod::RS512:
      return sha512;
  }
  return nullptr;
}

// Lets a unique_ptr own the digest context, so that every return path of VerifyToken frees it.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::optional<SigningMethod> RSASigningMethod(const json::value& alg) {
  auto* s = alg.if_string();
  if (!s) return std::nullopt;
  if (*s == "RS256") return SigningMethod::RS256;
  if (*s == "RS384") return SigningMethod::RS384;
  if (*s == "RS512") return SigningMethod::RS512;
  return std::nullopt;
}

Result<Token> DecodeToken(std::string_view raw) {
  auto dot1 = raw.find('.');
  // Without a first dot npos is carried over, since npos + 1 would wrap to 0 and search from the
  // start. For "aa.bbb.cc" dot1 is 2 and dot2 is 6.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : raw.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || raw.find('.', dot2 + 1) != std::string_view::npos) {
    return Errorf("{}: token contains an invalid number of segments", ErrTokenMalformed);
  }
  Token token;
  token.SigningInputSize = dot2;

  auto header = Base64URLDecode(raw.substr(0, dot1));
  if (!header) return Malformed("could not base64 decode header", header.error());
  auto payload = Base64URLDecode(raw.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return Malformed("could not base64 decode claim", payload.error());
  auto signature = Base64URLDecode(raw.substr(dot2 + 1));
  if (!signature) return Malformed("could not base64 decode signature", signature.error());
  token.Signature = std::move(*signature);

  // Header and payload are short-lived: parse them into one stack buffer.
  unsigned char buffer[4096];
  // Allocations beyond the 4096 bytes go to the heap, so larger tokens still parse. Values parsed
  // with this resource must not outlive it.
  json::monotonic_resource mr(buffer, sizeof buffer);
  boost::system::error_code ec;
  auto hv = json::parse(*header, ec, &mr);
  // Valid JSON such as 12 or [] is turned into an error here, because get_object() needs an
  // object.
  if (!ec && !hv.is_object()) ec = json::error::not_object;
  if (ec) return Malformed("could not JSON decode header", NewError(ec.message()));
  const auto& h = hv.get_object();
  // The copies name the default storage: the parsed header lives in the stack buffer, which is
  // gone once the token is returned.
  if (auto it = h.find("alg"); it != h.end())
    token.Alg = json::value(it->value(), json::storage_ptr());
  if (auto it = h.find("kid"); it != h.end())
    token.KeyID = json::value(it->value(), json::storage_ptr());

  auto pv = json::parse(*payload, ec, &mr);
  if (!ec && !pv.is_object()) ec = json::error::not_object;
  if (ec) return Malformed("could not JSON decode claim", NewError(ec.message()));
  auto claims = ClaimsFromJSON(pv.get_object());
  if (!claims) return Malformed("could not JSON decode claim", claims.error());
  token.Claims = std::move(*claims);
  return token;
}

Error VerifyToken(std::string_view raw, const Token& token, SigningMethod method, EVP_PKEY* key,
                  std::chrono::system_clock::time_point now) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, Digest(method), nullptr, key) != 1) {
    return Errorf("{}: {}", ErrTokenSignatureInvalid, OpenSSLErrorText());
  }
  // Only the first SigningInputSize bytes of raw are hashed, so raw must be the text the token was
  // decoded from.
  int rc =
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(token.Signature.data()),
                       token.Signature.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                       token.SigningInputSize);
  if (rc != 1) {
    // A failed check can leave entries in this thread's OpenSSL error queue, where a later,
    // unrelated call would report them as its own.
    ERR_clear_error();
    return Errorf("{}: verification error", ErrTokenSignatureInvalid);
  }
  const auto& c = token.Claims;
  // The bounds differ: with "exp" 100 a token is expired at 100, while with "nbf" 100 it is
  // already valid at 100.
  if (c.ExpiresAt && !(now < *c.ExpiresAt)) {
    return Errorf("{}: {}", ErrTokenInvalidClaims, ErrTokenExpired);
  }
  if (c.NotBefore && now < *c.NotBefore) {
    return Errorf("{}: {}", ErrTokenInvalidClaims, ErrTokenNotValidYet);
  }
  return {};
}

std::string FormatValue(const json::value& v) {
  if (v.is_null()) return "<nil>";
  if (auto* s = v.if_string()) return std::string(s->data(), s->size());
  return json::serialize(v);
}

}  // namespace quorvex::common::auth
