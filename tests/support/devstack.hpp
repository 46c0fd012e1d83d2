// The platform stand-ins (identity provider, Vault, Consul) for tests that need real servers:
// starts the `quorvex-devstack` program on free loopback ports and talks to it over HTTP.
//
//   quorvex::testing::Devstack stack;              // started and ready, or the constructor threw
//   std::string token = stack.MintToken({.Subject = "alice", .Groups = {"team-a"}});
//   auth.issuer = stack.Issuer();  vault.address = stack.VaultURL();  consul = stack.ConsulURL();
//   stack.RegisterMCPServer({.Name = "weather", .ServerID = "srv-1", .Port = 9001});
//   stack.SetInstanceHealth("mcp-weather-server-1", "critical");
//   stack.SealVault(true);
//
// Every helper throws std::runtime_error with the server's answer when a call fails, so a test
// that uses them fails with the reason. The program stops (SIGTERM) when the object goes.
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http/client.hpp"
#include "support/io_thread.hpp"
#include "support/process.hpp"

namespace quorvex::testing {

struct DevstackOptions {
  // ACL token Consul requires; the launcher's own Consul calls send it.
  std::string ConsulToken;
  // Empty: the program's defaults ("quorvex-user", "quorvex", "quorvex-proxy").
  std::string VaultRole;
  std::string VaultNamespace;
  std::string ClientID;
  // More flags for the program.
  std::vector<std::string> ExtraArgs;
};

// The claims of a minted token. Empty fields are left out of the token; "iss", "iat" and "jti"
// are set by the identity provider.
struct TokenClaims {
  std::string Subject;  // "sub", required
  std::string UserID;
  std::string Username;
  std::string PreferredUsername;
  std::string Email;
  std::vector<std::string> Groups;  // "group"
  std::vector<std::string> Roles;
  std::vector<std::string> Audience;  // "aud"; the client id when empty
  std::string AuthorizedParty;        // "azp"; the client id when empty
  // Lifetime in seconds (negative: already expired); the provider's default (1 hour) when unset.
  std::optional<long long> TTLSeconds;
  bool NoExpiry = false;               // a token without "exp"
  std::optional<long long> NotBefore;  // "nbf", seconds since the epoch
  std::string KeyID;                   // sign with this key instead of the current one
  boost::json::object Extra;           // further claims, as given
};

// An instance as the proxy's Consul discovery reads it: service "mcp-<Name>-server" tagged
// "quorvex-mcp-server", metadata server_name/server_id/groups/requires_secrets, one check
// "service:<ID>" in status `Status`.
struct MCPServerInstance {
  std::string Name;
  std::string ServerID;
  std::string InstanceID;  // "mcp-<Name>-server-<Port>" when empty
  std::string Address = "127.0.0.1";
  int Port = 0;
  std::string Groups;  // metadata "groups" as written ("a,b"); left out when empty
  bool RequiresSecrets = false;
  std::string Status = "passing";
};

struct VaultLoginResult {
  std::string ClientToken;
  std::string EntityID;
};

class Devstack {
 public:
  explicit Devstack(DevstackOptions options = {});
  ~Devstack();
  Devstack(const Devstack&) = delete;
  Devstack& operator=(const Devstack&) = delete;

  const std::string& IdpURL() const { return idp_; }
  const std::string& Issuer() const { return issuer_; }
  const std::string& JWKSURI() const { return jwks_uri_; }
  const std::string& TokenURL() const { return token_url_; }
  const std::string& VaultURL() const { return vault_; }
  const std::string& ConsulURL() const { return consul_; }
  const std::string& ClientID() const { return client_id_; }
  const std::string& VaultRole() const { return vault_role_; }
  const std::string& VaultNamespace() const { return vault_namespace_; }
  const std::string& ConsulToken() const { return options_.ConsulToken; }

  // ---- identity provider ----
  std::string MintToken(const TokenClaims& claims);
  std::vector<std::string> KeyIDs();
  std::string SigningKeyID();
  void UseSigningKey(const std::string& kid);

  // ---- Vault ----
  void SealVault(bool sealed);
  VaultLoginResult VaultLogin(const std::string& jwt);
  // Writes `data` at <mount>/data/<path> with the client token of a login.
  void VaultWrite(const std::string& client_token, const std::string& path,
                  const boost::json::object& data);
  // Deletes the newest version at <mount>/data/<path>, as Vault's DELETE does.
  void VaultDelete(const std::string& client_token, const std::string& path);

  // ---- Consul ----
  // A raw agent registration body (Name, ID, Tags, Address, Port, Meta, Check, Checks).
  void RegisterService(const boost::json::object& registration);
  // Returns the instance ID.
  std::string RegisterMCPServer(const MCPServerInstance& instance);
  void DeregisterService(const std::string& service_id);
  // "passing", "warning" or "critical" for the check `check_id`.
  void SetCheckStatus(const std::string& check_id, const std::string& status);
  // The check of an instance registered by RegisterMCPServer.
  void SetInstanceHealth(const std::string& instance_id, const std::string& status) {
    SetCheckStatus("service:" + instance_id, status);
  }

  // Any request to one of the servers; the answer whatever its status.
  common::http::ClientResponse Call(const std::string& method, const std::string& url,
                                    const std::string& body = {},
                                    const std::map<std::string, std::string>& headers = {});

  ChildProcess& Process() { return *process_; }

 private:
  // Call, throwing unless the status is 200.
  common::http::ClientResponse Expect200(const std::string& what, const std::string& method,
                                         const std::string& url, const std::string& body,
                                         const std::map<std::string, std::string>& headers = {});
  std::map<std::string, std::string> ConsulHeaders() const;

  DevstackOptions options_;
  std::string client_id_, vault_role_, vault_namespace_;
  std::unique_ptr<ChildProcess> process_;
  std::string idp_, issuer_, jwks_uri_, token_url_, vault_, consul_;
  // The client is destroyed before the thread whose io_context it uses.
  TestIoThread io_;
  std::unique_ptr<common::http::Client> client_;
};

}  // namespace quorvex::testing
