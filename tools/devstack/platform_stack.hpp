// The identity provider, Vault and Consul stand-ins, each on its own HTTP server, on one I/O pool:
// what the `quorvex-devstack` program runs, and what tests start in-process.
//
// Start order: the identity provider binds first, so that its issuer URL (which names the bound
// port unless an issuer is given) is known to Vault's token validator; Vault fetches the
// provider's key set over HTTP like any other relying party.
#pragma once

#include <future>
#include <memory>
#include <string>

#include "common/errors/error.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/logger/logger.hpp"
#include "common/runtime/io_pool.hpp"
#include "tools/devstack/consul_catalog.hpp"
#include "tools/devstack/consul_http_checker.hpp"
#include "tools/devstack/consul_server.hpp"
#include "tools/devstack/identity_provider.hpp"
#include "tools/devstack/vault_server.hpp"

namespace quorvex::devstack {

struct PlatformOptions {
  // Address the servers listen on. They are meant for loopback only.
  std::string Host = "127.0.0.1";
  // 0 picks a free port.
  int IdpPort = 8180;
  int VaultPort = 8200;
  int ConsulPort = 8500;
  // The issuer URL of the identity provider; empty: http://<host>:<idp port><IssuerPath>.
  std::string Issuer;
  std::string IssuerPath = "/realms/quorvex";
  // Audience and authorised party of minted tokens, and the audience Vault's login accepts.
  std::string ClientID = "quorvex-proxy";
  IdentityProviderOptions Idp;  // Issuer and ClientID are filled in from the fields above
  VaultOptions Vault;
  ConsulOptions Consul;
  std::size_t Threads = 1;
};

class PlatformStack {
 public:
  // Binds all three servers and starts serving; an error (a port in use, ...) leaves nothing
  // running.
  static common::Result<std::unique_ptr<PlatformStack>> Start(PlatformOptions options,
                                                              common::logger::Logger logger);
  ~PlatformStack();
  PlatformStack(const PlatformStack&) = delete;
  PlatformStack& operator=(const PlatformStack&) = delete;

  // Stops serving (requests in flight get `grace` to finish). Idempotent.
  void Stop(common::Nanos grace = std::chrono::seconds(2));

  // "http://host:port" of each server.
  std::string IdpURL() const;
  std::string VaultURL() const;
  std::string ConsulURL() const;
  const std::string& Issuer() const { return idp_->Issuer(); }

  IdentityProvider& Idp() { return *idp_; }
  VaultServer& Vault() { return *vault_; }
  ConsulCatalog& Catalog() { return catalog_; }

  // {"idp", "issuer", "jwks_uri", "token_endpoint", "vault", "consul"}: what the program prints.
  boost::json::object Describe() const;

 private:
  explicit PlatformStack(common::logger::Logger logger, std::size_t threads);
  common::Error Bind(common::http::Router& router, const std::string& host, int port,
                     std::unique_ptr<common::http::Server>& out);
  void Serve(common::http::Server& server);

  common::logger::Logger logger_;
  // Declared first: the io contexts outlive every server, handler and client below.
  common::runtime::IoPool pool_;
  common::http::Router idp_router_, vault_router_, consul_router_;
  std::unique_ptr<IdentityProvider> idp_;
  std::shared_ptr<const common::auth::Provider> validator_;
  std::unique_ptr<VaultServer> vault_;
  ConsulCatalog catalog_;
  std::unique_ptr<ConsulServer> consul_;
  std::unique_ptr<ConsulHttpChecker> checker_;
  common::CancelFunc stop_checker_;
  std::future<void> checker_done_;
  std::unique_ptr<common::http::Server> idp_server_, vault_server_, consul_server_;
  std::string host_;
  bool stopped_ = false;
};

}  // namespace quorvex::devstack
