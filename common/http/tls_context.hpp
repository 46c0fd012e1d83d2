// TLS settings of the HTTP client: one OpenSSL context per client, shared by its connections,
// and the per-connection set-up of server name indication and peer name checks.
#pragma once

#include <memory>
#include <string>

#include "common/errors/error.hpp"

struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace quorvex::common::http {

struct ClientTLSOptions {
  // Accept any server certificate: no chain and no name check.
  bool InsecureSkipVerify = false;
  // PEM bundle of trusted authorities that replaces the system trust store; empty = system store.
  std::string CAFile;
};

// A client context: TLS 1.2 or newer, peer verification against the chosen trust store unless
// verification is switched off.
Result<std::shared_ptr<boost::asio::ssl::context>> NewClientTLSContext(
    const ClientTLSOptions& opts);

// The process's client context for `opts`, shared by every client with the same TLS settings
// for as long as one of them holds it. Loading the system trust store costs 100 ms and more of
// CPU; clients made per request (a Vault client per user login, ...) must not pay it each time.
// Thread-safe; contexts are only read once built, which OpenSSL allows from any thread.
Result<std::shared_ptr<boost::asio::ssl::context>> SharedClientTLSContext(
    const ClientTLSOptions& opts);

// Prepares one connection to `host`: SNI for names (not for IP literals) and, when verifying,
// a check of the certificate's names or addresses against `host` during chain verification.
Error PrepareClientSession(ssl_st* ssl, const std::string& host, bool host_is_address, bool verify);

// Why the handshake of `ssl` failed when its certificate check was the cause; empty otherwise.
std::string CertificateFailure(ssl_st* ssl);

}  // namespace quorvex::common::http
