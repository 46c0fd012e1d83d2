/*
 * Turns the TLS settings into an OpenSSL client context in three steps: protocol versions, trust
 * roots, then the optional client certificate. Files are read here, so a bad path or bad PEM shows
 * up as an error when the context is built, not at the first handshake.
 */
#include "common/redis/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvex::common::redis {

namespace asio = boost::asio;

namespace {

// Adds every PEM certificate of `pem` to the context's trust store; the number added.
int AddCertificates(asio::ssl::context& ctx, const std::string& pem) {
  // The BIO reads from `pem` without copying it, so the string has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds its own reference to a certificate it accepted, so ours is released either
    // way.
    X509_free(cert);
  }
  // Left in the thread's error queue, it could be taken for the failure of a later TLS call.
  ERR_clear_error();  // the loop ends on "no start line"
  return added;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> NewTLSContext(const TLSConfig& cfg) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  // Leaves TLS 1.2 as the lowest version that can be negotiated.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  if (!cfg.CAFile.empty()) {
    std::ifstream in(cfg.CAFile, std::ios::binary);
    if (!in) {
      return Errorf("failed to read CA file: {}",
                    NewError("open " + cfg.CAFile + ": " + std::strerror(errno)));
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Without this, a file holding no certificate would leave an empty trust store.
    if (AddCertificates(*ctx, text.str()) == 0) return NewError("failed to parse CA certificate");
  } else {
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
  }
  if (!cfg.CertFile.empty() && !cfg.KeyFile.empty()) {
    boost::system::error_code ec;
    ctx->use_certificate_chain_file(cfg.CertFile, ec);
    // Loaded after the certificate, so that OpenSSL can check that the two belong together. It is
    // skipped on an earlier error, which `ec` then still holds.
    if (!ec) ctx->use_private_key_file(cfg.KeyFile, asio::ssl::context::pem, ec);
    if (ec) {
      return Errorf("failed to load client certificate: {}", NewError(ec.message()));
    }
  }
  return ctx;
}

}  // namespace quorvex::common::redis
