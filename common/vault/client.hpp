// A small client of the Vault HTTP API: the health query, the JWT login made with a user's own
// bearer token, and key/value reads and writes of one secret record at a time.
//
// A client that has logged in carries that user's Vault token; it serves one operation and is
// dropped. Clients made with `NewClient(config, transport)` share one HTTP transport (and so its
// connection pool); the process-wide client is never logged in.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/client.hpp"
#include "common/utils/time.hpp"
#include "common/vault/vault_config.hpp"

namespace quorvex::common::vault {

// A read of a record whose newest version was deleted. Its text is "invalid secret format at
// <path>", as for any version 2 record without data; it also keeps that version, the one a write
// that replaces the record must name as its check-and-set version.
class DeletedSecretError : public ErrorNode {
 public:
  DeletedSecretError(std::string fullPath, std::int64_t version)
      : fullPath_(std::move(fullPath)), version_(version) {}
  std::string Text() const override { return "invalid secret format at " + fullPath_; }
  std::int64_t Version() const { return version_; }

 private:
  std::string fullPath_;
  std::int64_t version_;
};

// A path segment as it goes into a request path: every byte outside the unreserved and
// sub-delimiter characters (and ":" and "@") percent-encoded, "/" included, so that a value from
// outside ("a?b", "a#b", "a/../b") stays inside its one segment.
std::string EscapePathSegment(std::string_view segment);

// "users/<entity id>/servers/<server id>", both escaped: the relative path of a user's secrets
// for one server.
std::string UserServerPath(std::string_view entityID, std::string_view serverID);

struct SecretRequest {
  std::string EntityID;  // the user's Vault identity entity
  std::string ServerID;  // the upstream MCP server
};

struct SecretData {
  boost::json::object Data;                     // "data": secret name → value
  std::optional<boost::json::object> Metadata;  // "metadata", version 2 only
  std::int64_t Version = 0;                     // "version", from the metadata
  std::optional<SystemTime> Created;            // "created"
  std::optional<SystemTime> Updated;            // "updated", never filled
};

// What a successful login returns.
struct AuthInfo {
  std::string ClientToken;
  std::string Accessor;
  std::vector<std::string> Policies;
  std::string EntityID;
  std::int64_t LeaseDuration = 0;
  bool Renewable = false;
};

struct HealthStatus {
  bool Initialized = false;
  bool Sealed = false;
  bool Standby = false;
};

class Client {
 public:
  Client(Config config, std::shared_ptr<http::Client> transport);

  // The health query, asking for a success status in every server state.
  boost::asio::awaitable<Result<HealthStatus>> Health(const Context& ctx);
  // Logs in at "auth/jwt/login" with the bearer token of the request context; the login runs
  // under its own time limit, not the request's cancellation. The client keeps the Vault token.
  boost::asio::awaitable<Result<AuthInfo>> AuthenticateJWT(const Context& ctx);
  // Reads "<mount>/data/<path>". A record that is not there: "secret not found at <path>"; one
  // whose newest version was deleted: a `DeletedSecretError`; an answer that holds no record
  // (no "data", not JSON): "failed to read secret from <path>: ...".
  boost::asio::awaitable<Result<SecretData>> Secret(const Context& ctx, std::string path);
  // Every secret of the user for the server, with the record's version and metadata; "no secrets
  // found for server <id>" when there is none or it cannot be read.
  boost::asio::awaitable<Result<SecretData>> SecretsForUser(const Context& ctx,
                                                            const SecretRequest& req);
  // Writes "<mount>/data/<path>", replacing the record. With `cas`, the write only succeeds
  // when the stored version equals it (version 2 engines; 0 means "must not exist yet").
  boost::asio::awaitable<Error> PutSecret(const Context& ctx, std::string path,
                                          boost::json::object data,
                                          std::optional<std::int64_t> cas = std::nullopt);

  const vault::Config& Config() const { return config_; }
  const std::shared_ptr<http::Client>& Transport() const { return http_; }

 private:
  struct Reply {
    int status = 0;
    std::string body;
  };
  boost::asio::awaitable<Result<Reply>> Send(const Context& ctx, const std::string& method,
                                             const std::string& path, std::string body);
  std::string FullPath(const std::string& path) const;

  vault::Config config_;
  std::shared_ptr<http::Client> http_;
  std::string base_;
  std::string token_;
};

// A client with its own HTTP transport.
Result<std::unique_ptr<Client>> NewClient(const Config& config);
// A client sharing `transport` (made for the same settings).
std::unique_ptr<Client> NewClient(const Config& config, std::shared_ptr<http::Client> transport);

}  // namespace quorvex::common::vault
