/*
 * Answers the Vault HTTP API from an in-memory token table and key/value store. A middleware first
 * applies the seal and namespace checks, then the matching route runs. Login exchanges a validated
 * JWT for a client token bound to an entity id, and the key/value handlers pass through
 * AuthorizeKv, which turns that token back into the entity and confines it to its own paths. A
 * handler that refuses a request has already written the answer when it returns.
 */
#include "tools/devstack/vault_server.hpp"

#include <boost/json/array.hpp>
#include <charconv>

#include "common/http/request_context.hpp"
#include "common/json/json.hpp"
#include "tools/devstack/identifiers.hpp"
#include "tools/devstack/request_body.hpp"

namespace quorvex::devstack {
namespace {

namespace json = boost::json;
namespace http = common::http;
namespace logger = common::logger;

// An empty list is valid and gives {"errors": []}, which is how ReadSecret reports a record that
// does not exist.
void Errors(http::RequestContext& c, int status, std::initializer_list<std::string_view> errors) {
  json::array list;
  for (auto e : errors) list.emplace_back(e);
  c.JSON(status, json::object{{"errors", std::move(list)}});
}

void PermissionDenied(http::RequestContext& c) {
  Errors(c, 403, {"permission denied"});
}

// The envelope of every successful Vault answer around `data` and `auth`.
json::object Envelope(json::value data, json::value auth) {
  return json::object{{"request_id", RandomUUID()}, {"lease_id", ""},
                      {"renewable", false},         {"lease_duration", 0},
                      {"data", std::move(data)},    {"wrap_info", nullptr},
                      {"warnings", nullptr},        {"auth", std::move(auth)}};
}

// An empty "deletion_time" marks a version that is still readable.
json::object VersionMetadata(const KvVersion& v) {
  return json::object{{"created_time", common::FormatRFC3339Nano(v.Created)},
                      {"custom_metadata", nullptr},
                      {"deletion_time", v.Deleted ? common::FormatRFC3339Nano(*v.Deleted) : ""},
                      {"destroyed", false},
                      {"version", v.Version}};
}

// Strips the ends and leaves inner slashes alone: "/a//b/" becomes "a//b", which CleanPath then
// refuses for its empty segment.
std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// True when `rest` is a clean relative path: non-empty segments, none of them "." or "..".
bool CleanPath(std::string_view rest) {
  if (rest.empty()) return false;
  // For "a/../b" the first pass takes "a" and moves `start` to 2, the second finds ".." and
  // refuses. A path is accepted once its last segment, the one with no slash after it, has passed.
  std::size_t start = 0;
  while (true) {
    auto end = rest.find('/', start);
    auto seg = rest.substr(start, end == std::string_view::npos ? end : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A status code from the health query, or nullopt when the parameter is not a number.
std::optional<int> StatusParam(const http::RequestContext& c, std::string_view name, int def) {
  auto v = c.Query(name);
  if (v.empty()) return def;
  int code = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
  // The whole value must be consumed, so "200x" is refused although it starts with a number, as
  // are 99 and 600, which lie outside the status code range.
  if (ec != std::errc() || p != v.data() + v.size() || code < 100 || code > 599) {
    return std::nullopt;
  }
  return code;
}

}  // namespace

// The token lifetime is read from `options_`, not from the parameter, which has been moved from by
// then. This relies on `options_` being declared before `tokens_`, since members are initialized
// in declaration order.
VaultServer::VaultServer(VaultOptions options,
                         std::shared_ptr<const common::auth::Provider> validator,
                         logger::Logger logger)
    : options_(std::move(options)),
      validator_(std::move(validator)),
      logger_(std::move(logger)),
      cluster_id_(RandomUUID()),
      tokens_(options_.TokenTTL) {}

// The middleware reads the flag when a request arrives, so a request already past that check still
// completes after sealing.
void VaultServer::SetSealed(bool sealed) {
  sealed_.store(sealed);
  logger_.Info(sealed ? "Vault sealed" : "Vault unsealed");
}

// The name is built from issuer and subject alone, so logins of one subject lead to the same
// entity, and with it to the same "users/<entity id>/" paths. Including the issuer keeps equal
// subjects of different issuers apart.
std::string VaultServer::EntityID(std::string_view subject) const {
  return NameUUID("jwt\n" + validator_->GetIssuer() + "\n" + std::string(subject));
}

void VaultServer::RegisterRoutes(http::Router& router) {
  // A sealed Vault only answers its health query; a request in another namespace is refused.
  router.Use([this](http::RequestContext& c) -> asio::awaitable<void> {
    auto path = c.Path();
    // The seal switch has to stay reachable while sealed, or nothing could unseal the server over
    // HTTP. These paths skip the namespace check as well.
    bool control = path == "/v1/sys/health" || path.starts_with("/v1/devstack/");
    if (!control && sealed_.load()) {
      Errors(c, 503, {"Vault is sealed"});
      c.Abort();
      co_return;
    }
    // A request without the header passes. Slashes at the ends do not count, so "quorvex/" names
    // the namespace "quorvex".
    auto ns = c.GetHeader("X-Vault-Namespace");
    if (!control && !options_.Namespace.empty() && !ns.empty() &&
        TrimSlashes(ns) != TrimSlashes(options_.Namespace)) {
      PermissionDenied(c);
      c.Abort();
      co_return;
    }
    co_await c.Next();
  });

  router.GET("/v1/sys/health",
             [this](http::RequestContext& c) -> asio::awaitable<void> { return Health(c); });
  for (auto method : {"PUT", "POST"}) {
    router.Handle(method, "/v1/auth/jwt/login",
                  {[this](http::RequestContext& c) { return Login(c); }});
    router.Handle(method, "/v1/:mount/data/*path",
                  {[this](http::RequestContext& c) { return WriteSecret(c); }});
    router.Handle(method, "/v1/devstack/seal",
                  {[this](http::RequestContext& c) -> asio::awaitable<void> {
                    auto body = ObjectBody(c);
                    // A body that is not an object and a missing member both end up as a null
                    // pointer and share one answer. The pointer refers into `body`, which must
                    // outlive it.
                    const json::value* sealed = body ? body->if_contains("sealed") : nullptr;
                    if (!sealed || !sealed->is_bool()) {
                      Errors(c, 400, {"\"sealed\" must be true or false"});
                      co_return;
                    }
                    SetSealed(sealed->get_bool());
                    c.JSON(200, json::object{{"sealed", Sealed()}});
                  }});
  }
  router.GET("/v1/:mount/data/*path",
             [this](http::RequestContext& c) -> asio::awaitable<void> { return ReadSecret(c); });
  router.Handle("DELETE", "/v1/:mount/data/*path",
                {[this](http::RequestContext& c) { return DeleteSecret(c); }});
}

asio::awaitable<void> VaultServer::Health(http::RequestContext& c) {
  // Read once, so that the status code and the "sealed" member agree even if the switch is flipped
  // meanwhile.
  bool sealed = sealed_.load();
  // The parameter for the other state is ignored. With "sealedcode=200" a sealed server answers
  // 200 while the body still says "sealed": true.
  auto status = sealed ? StatusParam(c, "sealedcode", 503) : StatusParam(c, "activecode", 200);
  if (!status) {
    Errors(c, 400, {sealed ? "unable to parse sealedcode" : "unable to parse activecode"});
    co_return;
  }
  c.JSON(*status,
         json::object{{"initialized", true},
                      {"sealed", sealed},
                      {"standby", false},
                      {"performance_standby", false},
                      {"replication_performance_mode", "disabled"},
                      {"replication_dr_mode", "disabled"},
                      {"server_time_utc", std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count()},
                      {"version", "1.15.0+devstack"},
                      {"cluster_name", "devstack"},
                      {"cluster_id", cluster_id_}});
}

// Checks the body, then the role, then the token, so a malformed request or an unknown role is
// refused before the validator is asked. Success stores a new token record and returns its details
// under "auth", with "data" null.
asio::awaitable<void> VaultServer::Login(http::RequestContext& c) {
  auto body = ObjectBody(c);
  if (!body) {
    Errors(c, 400, {"failed to parse JSON input"});
    co_return;
  }
  auto jwt = StringMember(*body, "jwt");
  if (!jwt || jwt->empty()) {
    Errors(c, 400, {"missing token"});
    co_return;
  }
  // `role` is a view into `body`. The coroutine frame keeps `body` alive across the co_await
  // below, so the view may still be used afterwards; `body` must not be changed or moved before
  // then.
  auto role = StringMember(*body, "role").value_or("");
  if (role.empty()) {
    Errors(c, 400, {"missing role"});
    co_return;
  }
  if (role != options_.Role) {
    Errors(c, 400, {fmt::format("role \"{}\" could not be found", role)});
    co_return;
  }
  auto claims = co_await validator_->ValidateToken(c.Context(), std::string(*jwt));
  if (!claims) {
    logger_.Info("JWT login refused", {logger::Err(claims.error())});
    Errors(c, 400, {"error validating token: " + claims.error().Message()});
    co_return;
  }
  // The entity id is derived from the subject, so tokens without one would all share a single
  // entity and its secrets.
  if (claims->Subject.empty()) {
    Errors(c, 400, {"claim \"sub\" not found in token"});
    co_return;
  }

  std::string entity = EntityID(claims->Subject);
  auto [token, record] = tokens_.Issue(entity, std::string(role), options_.Policies);
  logger_.Info("JWT login", {logger::String("entity_id", entity), logger::String("role", role),
                             logger::String("sub", claims->Subject)});
  json::array policies;
  for (const auto& p : record.Policies) policies.emplace_back(p);
  // Vault states lifetimes in whole seconds: the default of one hour gives 3600.
  auto ttl = std::chrono::duration_cast<std::chrono::seconds>(tokens_.TTL()).count();
  json::object auth{{"client_token", token},
                    {"accessor", record.Accessor},
                    {"policies", policies},
                    {"token_policies", policies},
                    {"metadata", json::object{{"role", role}}},
                    {"lease_duration", ttl},
                    {"renewable", true},
                    {"entity_id", entity},
                    {"token_type", "service"},
                    {"orphan", true},
                    {"mfa_requirement", nullptr},
                    {"num_uses", 0}};
  c.JSON(200, Envelope(nullptr, std::move(auth)));
}

// Checks the token first, so a caller without a valid one gets the same 403 whatever mount or path
// it names. The returned path has its outer slashes trimmed and serves as the store key, so reads,
// writes and deletes of one record agree on it.
std::optional<std::string> VaultServer::AuthorizeKv(http::RequestContext& c) {
  auto token = tokens_.Lookup(c.GetHeader("X-Vault-Token"));
  if (!token) {
    PermissionDenied(c);
    return std::nullopt;
  }
  std::string path(TrimSlashes(c.Param("path")));
  if (c.Param("mount") != options_.Mount) {
    Errors(c, 404,
           {fmt::format("no handler for route \"{}/data/{}\". route entry not found.",
                        c.Param("mount"), path)});
    return std::nullopt;
  }
  // The closing slash makes the entity id match as a whole segment; without it "users/<id>x/db"
  // would pass too.
  std::string own = "users/" + token->EntityID + "/";
  // "users/<id>/../other/db" has the right prefix but is refused for its ".." segment.
  // "users/<id>/" was trimmed to "users/<id>" above and fails the prefix test, so the entity's
  // root is not a record.
  if (!path.starts_with(own) || !CleanPath(std::string_view(path).substr(own.size()))) {
    logger_.Info("Key/value access denied",
                 {logger::String("entity_id", token->EntityID), logger::String("path", path)});
    PermissionDenied(c);
    return std::nullopt;
  }
  return path;
}

asio::awaitable<void> VaultServer::ReadSecret(http::RequestContext& c) {
  auto path = AuthorizeKv(c);
  if (!path) co_return;
  // Zero asks the store for the newest version, so leaving the parameter out and sending
  // "version=0" mean the same.
  std::int64_t version = 0;
  if (auto v = c.Query("version"); !v.empty()) {
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), version);
    if (ec != std::errc() || p != v.data() + v.size() || version < 0) {
      Errors(c, 400, {"invalid version"});
      co_return;
    }
  }
  auto record = store_.Read(*path, version);
  if (!record) {
    Errors(c, 404, {});
    co_return;
  }
  // The store still hands out the data of a deleted version; this branch is what withholds it and
  // answers with the metadata alone.
  if (record->Deleted) {
    c.JSON(404, Envelope(json::object{{"data", nullptr}, {"metadata", VersionMetadata(*record)}},
                         nullptr));
    co_return;
  }
  // Works on a copy, so sorting the keys leaves the stored record as it was written.
  json::value data = record->Data;
  common::json::SortKeys(data);
  c.JSON(200,
         Envelope(json::object{{"data", std::move(data)}, {"metadata", VersionMetadata(*record)}},
                  nullptr));
}

asio::awaitable<void> VaultServer::DeleteSecret(http::RequestContext& c) {
  auto path = AuthorizeKv(c);
  if (!path) co_return;
  // The result is ignored on purpose: the answer is 204 whether or not a record existed.
  store_.DeleteLatest(*path);
  logger_.Info("Secret deleted", {logger::String("path", *path)});
  c.AbortWithStatus(204);
}

asio::awaitable<void> VaultServer::WriteSecret(http::RequestContext& c) {
  auto path = AuthorizeKv(c);
  if (!path) co_return;
  auto body = ObjectBody(c);
  if (!body) {
    Errors(c, 400, {"failed to parse JSON input"});
    co_return;
  }
  auto data = body->find("data");
  if (data == body->end() || !data->value().is_object()) {
    Errors(c, 400, {"no data provided"});
    co_return;
  }
  // Left empty, the write is unconditional. An absent or null "cas" keeps it so, while 0 is a real
  // condition: the record must not exist yet.
  std::optional<std::int64_t> cas;
  if (auto opts = body->find("options"); opts != body->end() && opts->value().is_object()) {
    if (auto it = opts->value().get_object().find("cas");
        it != opts->value().get_object().end() && !it->value().is_null()) {
      // Strings and fractions such as "1" or 1.5 are refused rather than converted, so a mistyped
      // condition does not turn into an unconditional write.
      if (!it->value().is_int64()) {
        Errors(c, 400, {"invalid cas parameter"});
        co_return;
      }
      cas = it->value().get_int64();
    }
  }
  // With "cas" 0 on a new path this stores version 1; sending the same request again finds 1 as
  // the current version and answers 400. The data is moved out of `body`, which is not read after
  // this.
  auto written = store_.Write(*path, std::move(data->value().get_object()), cas);
  if (!written) {
    Errors(c, 400, {written.error().Message()});
    co_return;
  }
  logger_.Info("Secret written",
               {logger::String("path", *path), logger::Int("version", written->Version)});
  c.JSON(200, Envelope(VersionMetadata(*written), nullptr));
}

}  // namespace quorvex::devstack
