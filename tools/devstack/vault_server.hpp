// The Vault stand-in: the parts of Vault's HTTP API that the proxy uses.
//
//   GET  /v1/sys/health            200, or the status the query asks for the server's state
//                                  ("sealedcode", "activecode"); sealed: 503 by default
//   POST /v1/auth/jwt/login        {"jwt", "role"}: the token is checked against the identity
//                                  provider's key set (fetched over HTTP), issuer, audience and
//                                  time; each subject maps to its own stable entity id
//   GET  /v1/<mount>/data/<path>   key/value version 2 read ("version" query for older ones)
//   PUT|POST /v1/<mount>/data/<path>  {"data": {...}, "options": {"cas": N}} write
//   DELETE /v1/<mount>/data/<path>  deletes the newest version (204); reading a deleted version
//                                  answers 404 with its metadata and "data": null, as Vault does
//   PUT|POST /v1/devstack/seal     {"sealed": true|false}: a switch for tests
//
// Access: key/value requests need "X-Vault-Token" with a token from a login (403 "permission
// denied" otherwise), and an entity may only touch "users/<its entity id>/...". When a namespace
// is configured, a request that sends "X-Vault-Namespace" must name it. A sealed server answers
// 503 "Vault is sealed" to everything but the health query and the seal switch. Errors come as
// {"errors": [...]}. Secrets and tokens never reach the log.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/auth/provider.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/duration.hpp"
#include "tools/devstack/vault_kv_store.hpp"
#include "tools/devstack/vault_tokens.hpp"

namespace quorvex::devstack {

namespace asio = boost::asio;

struct VaultOptions {
  // The JWT role that logins must name.
  std::string Role = "quorvex-user";
  // The namespace a request must name when it sends "X-Vault-Namespace"; empty accepts any.
  std::string Namespace = "quorvex";
  // Mount path of the key/value engine.
  std::string Mount = "secret";
  std::vector<std::string> Policies = {"default", "quorvex-user"};
  common::Nanos TokenTTL = std::chrono::hours(1);
};

class VaultServer {
 public:
  // `validator` checks login tokens (signature against the identity provider's keys, time
  // claims, issuer, audience).
  VaultServer(VaultOptions options, std::shared_ptr<const common::auth::Provider> validator,
              common::logger::Logger logger);

  void RegisterRoutes(common::http::Router& router);

  void SetSealed(bool sealed);
  bool Sealed() const { return sealed_.load(); }
  // The entity id that a login with a token of `subject` gets.
  std::string EntityID(std::string_view subject) const;
  KvStore& Store() { return store_; }

 private:
  asio::awaitable<void> Health(common::http::RequestContext& c);
  asio::awaitable<void> Login(common::http::RequestContext& c);
  asio::awaitable<void> ReadSecret(common::http::RequestContext& c);
  asio::awaitable<void> WriteSecret(common::http::RequestContext& c);
  asio::awaitable<void> DeleteSecret(common::http::RequestContext& c);
  // The relative key/value path of a request that may touch it, or nullopt after answering the
  // refusal.
  std::optional<std::string> AuthorizeKv(common::http::RequestContext& c);

  const VaultOptions options_;
  const std::shared_ptr<const common::auth::Provider> validator_;
  const common::logger::Logger logger_;
  const std::string cluster_id_;
  std::atomic<bool> sealed_{false};
  TokenTable tokens_;
  KvStore store_;
};

}  // namespace quorvex::devstack
