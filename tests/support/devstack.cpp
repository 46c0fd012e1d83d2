/*
 * Runs the `quorvex-devstack` program as a child process and drives its servers over HTTP. The
 * constructor waits for the JSON line the program prints once it is up and takes the server URLs
 * from it, so the helpers have their addresses as soon as it returns. A helper builds a JSON body
 * or a path, and Call sends it through the client on the `io_` thread while the test thread
 * blocks. Expect200 sits between most helpers and Call and turns any other status into an
 * exception.
 */
#include "support/devstack.hpp"

#include <signal.h>

#include <boost/json/array.hpp>
#include <stdexcept>

#include "common/json/json.hpp"

namespace quorvex::testing {
namespace {

namespace json = boost::json;
namespace http = common::http;

// An absent key and a value that is not a string both give "", so a caller that must tell them
// from a real empty string has to look at the object itself.
std::string Str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

json::array Strings(const std::vector<std::string>& list) {
  json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Malformed JSON and valid JSON of another kind, such as an array, throw alike; the text goes into
// the message so that the failing test shows what was received.
json::object ParseObject(const std::string& what, const std::string& text) {
  auto v = common::json::Parse(text);
  if (!v.ok() || !v->is_object()) throw std::runtime_error(what + ": not a JSON object: " + text);
  return std::move(v->as_object());
}

}  // namespace

// Defaults are settled here and passed as explicit flags, so the accessors return the very names
// the program was started with. When the constructor throws, ~Devstack does not run and cleanup
// falls to the destructors of the members built so far.
Devstack::Devstack(DevstackOptions options) : options_(std::move(options)) {
  client_id_ = options_.ClientID.empty() ? "quorvex-proxy" : options_.ClientID;
  vault_role_ = options_.VaultRole.empty() ? "quorvex-user" : options_.VaultRole;
  vault_namespace_ = options_.VaultNamespace.empty() ? "quorvex" : options_.VaultNamespace;

  ChildProcess::Options po;
  // Port 0 lets the system pick free ports, so stacks of parallel tests do not collide; the real
  // ports become known through the ready line.
  po.args = {ProgramPath("quorvex-devstack"),
             "--idp-port",
             "0",
             "--vault-port",
             "0",
             "--consul-port",
             "0",
             "--client-id",
             client_id_,
             "--vault-role",
             vault_role_,
             "--vault-namespace",
             vault_namespace_,
             "--exit-with-parent"};
  // The same condition as in ConsulHeaders: the flag and the header are either both sent or both
  // left out.
  if (!options_.ConsulToken.empty()) {
    po.args.insert(po.args.end(), {"--consul-token", options_.ConsulToken});
  }
  po.args.insert(po.args.end(), options_.ExtraArgs.begin(), options_.ExtraArgs.end());
  process_ = std::make_unique<ChildProcess>(po);

  // The ready line is the first line on standard output; key generation and a sanitizer build
  // can make the start take a few seconds.
  if (!process_->WaitForOutput("\"consul\"", std::chrono::seconds(60))) {
    throw std::runtime_error("quorvex-devstack did not become ready; stderr:\n" +
                             process_->Stderr());
  }
  std::string out = process_->Stdout();
  // Output after the first newline is cut off, because ParseObject needs the text to be a single
  // JSON object.
  auto ready = ParseObject("quorvex-devstack ready line", out.substr(0, out.find('\n')));
  idp_ = Str(ready, "idp");
  issuer_ = Str(ready, "issuer");
  jwks_uri_ = Str(ready, "jwks_uri");
  token_url_ = Str(ready, "token_endpoint");
  vault_ = Str(ready, "vault");
  consul_ = Str(ready, "consul");

  http::ClientOptions co;
  co.Timeout = std::chrono::seconds(30);
  co.Name = "devstack";
  client_ = std::make_unique<http::Client>(co);
}

// The client goes first, while the servers it talks to are still up. The wait for the program to
// exit is bounded at ten seconds, and its result is not looked at.
Devstack::~Devstack() {
  client_.reset();
  if (process_) {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(10));
  }
}

// Throws when the exchange itself fails, for instance on a refused connection; an answer with an
// error status is returned like any other.
http::ClientResponse Devstack::Call(const std::string& method, const std::string& url,
                                    const std::string& body,
                                    const std::map<std::string, std::string>& headers) {
  http::ClientRequest req;
  req.Method = method;
  req.URL = url;
  req.Body = body;
  // Set ahead of the caller's headers, so that an entry of the same name in `headers` is applied
  // after this default.
  if (!body.empty()) req.Header.Set("Content-Type", "application/json");
  for (const auto& [k, v] : headers) req.Header.Set(k, v);
  // Run blocks until the exchange is over, so the context may live on this stack.
  auto ctx = common::Context::Background();
  auto resp = io_.Run(client_->Do(ctx, std::move(req)));
  if (!resp) throw std::runtime_error(method + " " + url + ": " + resp.error().Message());
  return std::move(*resp);
}

// Exactly 200 passes: 201 or 204 throws too, with the answer's body in the message.
http::ClientResponse Devstack::Expect200(const std::string& what, const std::string& method,
                                         const std::string& url, const std::string& body,
                                         const std::map<std::string, std::string>& headers) {
  auto resp = Call(method, url, body, headers);
  if (resp.StatusCode != 200) {
    throw std::runtime_error(what + ": status " + std::to_string(resp.StatusCode) + ": " +
                             resp.Body);
  }
  return resp;
}

// Posts the wanted claims to the token endpoint and returns "access_token" from the answer, or ""
// if the answer has no such string. "sub" is sent even when empty; the other text fields are then
// omitted.
std::string Devstack::MintToken(const TokenClaims& c) {
  json::object body{{"sub", c.Subject}};
  auto put = [&body](const char* key, const std::string& v) {
    if (!v.empty()) body[key] = v;
  };
  put("user_id", c.UserID);
  put("username", c.Username);
  put("preferred_username", c.PreferredUsername);
  put("email", c.Email);
  put("azp", c.AuthorizedParty);
  put("kid", c.KeyID);
  if (!c.Groups.empty()) body["group"] = Strings(c.Groups);
  if (!c.Roles.empty()) body["roles"] = Strings(c.Roles);
  // One audience goes out as a plain string, several as an array: {"a"} gives "aud":"a", {"a","b"}
  // gives "aud":["a","b"], and an empty list sends no "aud" at all.
  if (c.Audience.size() == 1) body["aud"] = c.Audience.front();
  if (c.Audience.size() > 1) body["aud"] = Strings(c.Audience);
  // NoExpiry wins over TTLSeconds: with both set, "exp" is sent as null and "ttl" is not sent.
  if (c.NoExpiry) {
    body["exp"] = nullptr;
  } else if (c.TTLSeconds) {
    // The test above is for presence, not for a non-zero value, so a lifetime of 0 or -60 is sent
    // as given.
    body["ttl"] = *c.TTLSeconds;
  }
  if (c.NotBefore) body["nbf"] = *c.NotBefore;
  // Applied last, so an entry here replaces a claim set above; Extra {"sub": 5} sends the number 5
  // in place of Subject.
  for (const auto& m : c.Extra) body[m.key()] = m.value();

  auto resp = Expect200("mint token", "POST", token_url_, common::json::Marshal(body));
  auto answer = ParseObject("token answer", resp.Body);
  return Str(answer, "access_token");
}

std::vector<std::string> Devstack::KeyIDs() {
  auto resp = Expect200("signing key", "GET", issuer_ + "/devstack/signing-key", "");
  std::vector<std::string> ids;
  auto state = ParseObject("signing key", resp.Body);
  // An answer without a "keys" array yields an empty list, while an entry that is not a string
  // makes as_string throw.
  if (auto* keys = state.if_contains("keys"); keys && keys->is_array()) {
    for (const auto& k : keys->get_array()) ids.emplace_back(k.as_string());
  }
  return ids;
}

// Reads the same resource as KeyIDs, but takes the one key ID under "kid", which UseSigningKey
// posts to.
std::string Devstack::SigningKeyID() {
  auto resp = Expect200("signing key", "GET", issuer_ + "/devstack/signing-key", "");
  return Str(ParseObject("signing key", resp.Body), "kid");
}

void Devstack::UseSigningKey(const std::string& kid) {
  Expect200("choose signing key", "POST", issuer_ + "/devstack/signing-key",
            common::json::Marshal(json::object{{"kid", kid}}));
}

void Devstack::SealVault(bool sealed) {
  Expect200("seal vault", "POST", vault_ + "/v1/devstack/seal",
            common::json::Marshal(json::object{{"sealed", sealed}}));
}

// Logs in with the role and namespace this stack was started with; a test picks others through
// DevstackOptions.
VaultLoginResult Devstack::VaultLogin(const std::string& jwt) {
  auto resp = Expect200("vault login", "POST", vault_ + "/v1/auth/jwt/login",
                        common::json::Marshal(json::object{{"jwt", jwt}, {"role", vault_role_}}),
                        {{"X-Vault-Namespace", vault_namespace_}});
  auto answer = ParseObject("vault login", resp.Body);
  auto* auth = answer.if_contains("auth");
  // A 200 without an "auth" object throws here, but a missing token or entity ID inside it comes
  // back as "".
  if (!auth || !auth->is_object()) throw std::runtime_error("vault login: no auth: " + resp.Body);
  return {Str(auth->get_object(), "client_token"), Str(auth->get_object(), "entity_id")};
}

// The secret is wrapped in an outer "data" object, as version 2 of Vault's key-value engine
// expects. The path is appended unescaped: "team/a" goes to /v1/secret/data/team/a.
void Devstack::VaultWrite(const std::string& client_token, const std::string& path,
                          const json::object& data) {
  Expect200("vault write", "PUT", vault_ + "/v1/secret/data/" + path,
            common::json::Marshal(json::object{{"data", data}}),
            {{"X-Vault-Token", client_token}, {"X-Vault-Namespace", vault_namespace_}});
}

// Goes through Call because success is 204 here, which Expect200 would reject.
void Devstack::VaultDelete(const std::string& client_token, const std::string& path) {
  auto r = Call("DELETE", vault_ + "/v1/secret/data/" + path, {},
                {{"X-Vault-Token", client_token}, {"X-Vault-Namespace", vault_namespace_}});
  if (r.StatusCode != 204) {
    throw std::runtime_error("vault delete: status " + std::to_string(r.StatusCode) + ": " +
                             r.Body);
  }
}

std::map<std::string, std::string> Devstack::ConsulHeaders() const {
  if (options_.ConsulToken.empty()) return {};
  return {{"X-Consul-Token", options_.ConsulToken}};
}

void Devstack::RegisterService(const json::object& registration) {
  Expect200("consul register", "PUT", consul_ + "/v1/agent/service/register",
            common::json::Marshal(registration), ConsulHeaders());
}

// With Name "weather", Port 9001 and no InstanceID, the service is "mcp-weather-server" and the ID
// "mcp-weather-server-9001". Instances sharing both name and port get the same ID, so give them an
// InstanceID to keep them apart.
std::string Devstack::RegisterMCPServer(const MCPServerInstance& in) {
  std::string service = "mcp-" + in.Name + "-server";
  std::string id = in.InstanceID.empty() ? service + "-" + std::to_string(in.Port) : in.InstanceID;
  // Consul metadata values are strings, hence "true" and "false" instead of JSON booleans.
  json::object meta{{"server_name", in.Name},
                    {"server_id", in.ServerID},
                    {"requires_secrets", in.RequiresSecrets ? "true" : "false"}};
  if (!in.Groups.empty()) meta["groups"] = in.Groups;
  // The check ID must stay "service:" plus the instance ID, since SetInstanceHealth rebuilds it
  // that way. The check carries a starting status and no probe settings.
  RegisterService(json::object{{"Name", service},
                               {"ID", id},
                               {"Tags", json::array{"quorvex-mcp-server"}},
                               {"Address", in.Address},
                               {"Port", in.Port},
                               {"Meta", std::move(meta)},
                               {"Check", json::object{{"CheckID", "service:" + id},
                                                      {"Name", "MCP server health"},
                                                      {"Status", in.Status}}}});
  return id;
}

void Devstack::DeregisterService(const std::string& service_id) {
  Expect200("consul deregister", "PUT", consul_ + "/v1/agent/service/deregister/" + service_id, "",
            ConsulHeaders());
}

// Takes the full check ID, prefix included; SetInstanceHealth adds the prefix for an instance ID.
void Devstack::SetCheckStatus(const std::string& check_id, const std::string& status) {
  Expect200("consul check update", "PUT", consul_ + "/v1/agent/check/update/" + check_id,
            common::json::Marshal(json::object{{"Status", status}}), ConsulHeaders());
}

}  // namespace quorvex::testing
