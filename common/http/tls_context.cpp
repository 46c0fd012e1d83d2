/*
 * Supplies OpenSSL client contexts and readies single connections for their handshake. A context
 * is either a live one found in a process-wide table or a new one built from the options.
 * PrepareClientSession has to run before the handshake, since the server name is sent and the peer
 * name checked while it runs; CertificateFailure is of use only afterwards. Texts of failed
 * OpenSSL calls come from the calling thread's error queue.
 */
#include "common/http/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <map>
#include <mutex>
#include <utility>

namespace quorvex::common::http {

namespace ssl = boost::asio::ssl;

namespace {
// Takes the oldest queued error and drops the rest, so that leftovers cannot be reported as the
// cause of a later failure on this thread.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}
}  // namespace

Result<std::shared_ptr<ssl::context>> NewClientTLSContext(const ClientTLSOptions& opts) {
  boost::system::error_code ec;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ec) return Errorf("failed to set TLS options: {}", ec.message());
  // Returns before any trust store is loaded, so a wrong CAFile is no error in this mode.
  if (opts.InsecureSkipVerify) {
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }
  if (!opts.CAFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx->native_handle(), opts.CAFile.c_str(), nullptr) != 1) {
      return Errorf("failed to load CA file {}: {}", opts.CAFile, OpenSSLErrorText());
    }
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return Errorf("failed to load the system trust store: {}", ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

Result<std::shared_ptr<ssl::context>> SharedClientTLSContext(const ClientTLSOptions& opts) {
  // Held weakly, so that no context outlives its last client (OpenSSL's own clean-up at exit
  // must find none left).
  static std::mutex mu;
  static std::map<std::pair<bool, std::string>, std::weak_ptr<ssl::context>> contexts;
  // Held while the context is built: callers that arrive together with the same options wait and
  // share one load of the trust store.
  std::lock_guard lock(mu);
  auto& slot = contexts[{opts.InsecureSkipVerify, opts.CAFile}];
  if (auto ctx = slot.lock()) return ctx;
  auto made = NewClientTLSContext(opts);
  // A failed build leaves the slot empty, so the next call tries again.
  if (made) slot = *made;
  return made;
}

Error PrepareClientSession(ssl_st* ssl, const std::string& host, bool host_is_address,
                           bool verify) {
  if (!host_is_address && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    return Errorf("failed to set TLS server name: {}", OpenSSLErrorText());
  }
  // The server name is set even without verification, because a server may choose its certificate
  // by it.
  if (!verify) return Error();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill its whole label: "*.example.com" can match, "w*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int ok = host_is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                           : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) return Errorf("failed to set TLS peer name: {}", OpenSSLErrorText());
  return Error();
}

std::string CertificateFailure(ssl_st* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace quorvex::common::http
