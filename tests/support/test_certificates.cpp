/*
 * Creates a certificate authority and a server certificate in memory and returns them as PEM text.
 * For each of the two a key is made, NewCert fills in the common fields, and MakeTestPKI adds the
 * issuer and the extensions and signs last, as the signature covers everything set before. Keys
 * and certificates are held in owning pointers, so a failed Check, which throws, frees them on the
 * way out.
 */
#include "support/test_certificates.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/test_env.hpp"

namespace quorvex::testing {
namespace {

// The free function is a template argument, so the deleter holds no state. F must return void,
// which BIO_free_all does and BIO_free does not.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// The context lets OpenSSL build extensions that refer to the issuer or the subject. X509_add_ext
// stores a copy, so `ext` is freed here; -1 appends it.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves the certificate without issuer, extensions and signature, which the caller adds.
CertPtr NewCert(EVP_PKEY* key, const std::string& cn, long serial) {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "certificate");
  // Versions count from 0: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago to a day ahead, which tolerates a clock that runs a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string CertPEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // Copies the text, as the BIO owns the bytes `data` points to and frees them on return.
  return std::string(data, static_cast<std::size_t>(len));
}

std::string KeyPEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted.
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

TestPKI MakeTestPKI(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ips) {
  // Each authority has a name of its own, so that one is never mistaken for another.
  static std::atomic<int> made{0};
  auto ca_key = NewKey();
  auto ca = NewCert(ca_key.get(), "quorvex test authority " + std::to_string(++made), 1);
  // Issuer and subject are the same name, and the authority's own key signs below: self-signed.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  Check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "authority signature");

  auto key = NewKey();
  auto cert = NewCert(key.get(), dns_names.empty() ? "server" : dns_names.front(), 2);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  AddExtension(cert.get(), ca.get(), NID_basic_constraints, "CA:FALSE");
  AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  if (!san.empty()) AddExtension(cert.get(), ca.get(), NID_subject_alt_name, san);
  Check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "server signature");

  return TestPKI{{CertPEM(ca.get()), KeyPEM(ca_key.get())},
                 {CertPEM(cert.get()), KeyPEM(key.get())}};
}

std::string WriteTempFile(const std::string& name, const std::string& text) {
  // Each call gets a new directory, so files with the same name do not overwrite each other.
  auto path = MakeTempDir() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace quorvex::testing
