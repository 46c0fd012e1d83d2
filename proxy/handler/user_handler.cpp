/*
 * Answers the user API: profile, visible items, secrets, and the per-server settings of the
 * caller. The handlers share one path: check the server id of the route, decode the body, ask the
 * service or the cache, and turn the outcome into one JSON answer through `Ok` or `Fail`. The
 * caller is taken from the request context, so the routes count on authentication having run
 * before them. The secret handlers also ask `mayUse` first, and answer for a restricted server as
 * if there were nothing to find.
 */
#include "proxy/handler/user_handler.hpp"

#include <boost/json/object.hpp>

#include "common/auth/user_context.hpp"
#include "common/errors/app_error.hpp"
#include "common/json/decode.hpp"
#include "common/json/json.hpp"
#include "proxy/model/items.hpp"
#include "proxy/model/server.hpp"
#include "proxy/service/registry/server_access.hpp"

namespace quorvex::proxy::handler {

namespace asio = boost::asio;
namespace errors = common::errors;
namespace logf = common::logger;
using common::http::RequestContext;

namespace {

// Returns void, so that `co_return Fail(...)` writes the answer and leaves the handler in one
// statement; a plain call would let the handler run on to a second answer.
void Fail(RequestContext& c, const common::Error& err) {
  errors::RespondError(c, err);
}

void Ok(RequestContext& c, boost::json::value data) {
  errors::RespondJSON(c, 200, std::move(data));
}

common::Error Validation(std::string message) {
  return errors::NewValidationError(std::move(message), std::nullopt);
}

common::Error Internal(std::string message, common::Error cause) {
  return errors::NewInternalError(std::move(message), std::move(cause));
}

// The server id of the path. Per-user keys join the user id and the server id with ":"
// ("adapters:<user>:<server>"), and both come from outside, so an id holding ":" could name
// another user's key: it is refused.
common::Result<std::string> ServerIDParam(const RequestContext& c) {
  std::string id(c.Param("serverId"));
  if (id.empty()) return Validation("Server ID is required");
  // For example, user "u1" with server "x:y" would give "adapters:u1:x:y", which is also the key
  // of user "u1:x" with server "y".
  if (id.find(':') != std::string::npos) return Validation("Server ID must not contain ':'");
  // A path segment of dots alone names the level itself or the one above in a Vault path.
  if (id == "." || id == "..") return Validation("Server ID must not be '.' or '..'");
  return id;
}

// The body as a JSON object; an empty or unparsable body, or one that is not an object, fails.
common::Result<boost::json::value> DecodeBody(const RequestContext& c) {
  auto v = common::json::Parse(c.Request().body);
  if (!v) return v.error();
  if (!v->is_object()) return common::NewError("invalid JSON: the request body must be an object");
  return v;
}

struct SecretsRequest {
  std::vector<common::vault::SecretValue> Secrets;
};

// Mistakes in the members are gathered by the reader and asked for once at the end. An empty list
// is not refused here; `StoreSecret` has its own message for that.
common::Result<SecretsRequest> DecodeSecrets(const RequestContext& c) {
  auto v = DecodeBody(c);
  if (!v) return v.error();
  SecretsRequest req;
  common::json::ObjectReader r(*v, "SecretRequest");
  r.Member("secrets", [&](const boost::json::value& list) {
    return common::json::ReadArray(
        list, "SecretValue", req.Secrets,
        [](const boost::json::value& e, common::vault::SecretValue& out) {
          return common::vault::FromJson(e, out);
        });
  });
  if (auto err = r.error()) return err;
  return req;
}

common::Result<bool> DecodeEnabled(const RequestContext& c) {
  auto v = DecodeBody(c);
  if (!v) return v.error();
  bool enabled = false;
  common::json::ObjectReader r(*v, "ToggleRequest");
  r.Bool("enabled", enabled);
  if (auto err = r.error()) return err;
  return enabled;
}

// The optional keeps two cases apart, no list at all and an empty list, and both reach the cache
// as they are.
common::Result<std::optional<std::vector<std::string>>> DecodeAdapters(const RequestContext& c) {
  auto v = DecodeBody(c);
  if (!v) return v.error();
  std::optional<std::vector<std::string>> adapters;
  common::json::ObjectReader r(*v, "AdaptersRequest");
  r.OptionalStrings("adapters", adapters);
  if (auto err = r.error()) return err;
  return adapters;
}

// No list becomes `null` and an empty one `[]`, so the client can tell them apart as well.
boost::json::value AdaptersJson(const std::optional<std::vector<std::string>>& adapters) {
  return adapters ? common::json::StringArray(*adapters) : boost::json::value(nullptr);
}

boost::json::value SecretList(const std::vector<common::vault::SecretValue>& secrets) {
  boost::json::array a;
  a.reserve(secrets.size());
  for (const auto& s : secrets) a.push_back(common::vault::ToJson(s));
  return a;
}

}  // namespace

UserHandler::UserHandler(common::logger::Logger logger,
                         std::shared_ptr<service::ProxyService> service,
                         std::shared_ptr<common::vault::Client> vaultClient,
                         std::shared_ptr<service::CacheManager> cache)
    : logger_(std::move(logger)),
      service_(std::move(service)),
      vaultClient_(std::move(vaultClient)),
      cache_(std::move(cache)) {}

// The paths are relative to the group the caller passes in, which also brings the authentication.
void UserHandler::Register(common::http::RouterGroup& group) {
  // Makes a router handler of a member function. The inner lambda is no coroutine itself, it only
  // returns the member's awaitable, so its captures need not outlast the call; `this` must live as
  // long as the routes do.
  auto bind = [this](asio::awaitable<void> (UserHandler::*op)(RequestContext&)) {
    return [this, op](RequestContext& c) { return (this->*op)(c); };
  };
  group.GET("/profile", bind(&UserHandler::Profile));
  group.GET("/tools", bind(&UserHandler::Tools));
  group.GET("/prompts", bind(&UserHandler::Prompts));
  group.GET("/resources", bind(&UserHandler::Resources));
  group.GET("/servers", bind(&UserHandler::Servers));
  group.GET("/secrets/:serverId", bind(&UserHandler::Secret));
  group.POST("/secrets/:serverId", bind(&UserHandler::StoreSecret));
  group.PUT("/servers/:serverId/enabled", bind(&UserHandler::ToggleServerEnabled));
  group.POST("/servers/:serverId/adapters", bind(&UserHandler::SetPreferredAdapters));
  group.GET("/servers/:serverId/adapters", bind(&UserHandler::PreferredAdapters));
}

asio::awaitable<void> UserHandler::Profile(RequestContext& c) {
  auto profile = co_await service_->UserProfile(c.Context());
  if (!profile) {
    // Unlike the other reads, a failure here is answered as unauthorized, with the cause's message
    // as the detail.
    co_return Fail(c, errors::NewUnauthorizedError("Failed to get user profile",
                                                   boost::json::value(profile.error().Message())));
  }
  Ok(c, model::ToJson(*profile));
}

asio::awaitable<void> UserHandler::Tools(RequestContext& c) {
  auto tools = co_await service_->UserTools(c.Context());
  if (!tools) co_return Fail(c, Internal("Failed to get user tools", tools.error()));
  Ok(c, model::ToJson(*tools));
}

asio::awaitable<void> UserHandler::Prompts(RequestContext& c) {
  auto prompts = co_await service_->UserPrompts(c.Context());
  if (!prompts) co_return Fail(c, Internal("Failed to get user prompts", prompts.error()));
  Ok(c, model::ToJson(*prompts));
}

asio::awaitable<void> UserHandler::Resources(RequestContext& c) {
  auto resources = co_await service_->UserResources(c.Context());
  if (!resources) co_return Fail(c, Internal("Failed to get user resources", resources.error()));
  Ok(c, model::ToJson(*resources));
}

asio::awaitable<void> UserHandler::Servers(RequestContext& c) {
  auto servers = co_await service_->UserServers(c.Context());
  if (!servers) co_return Fail(c, Internal("Failed to get user servers", servers.error()));
  boost::json::array list;
  list.reserve(servers->size());
  for (const auto& s : *servers) list.push_back(model::ToJson(s));
  Ok(c, std::move(list));
}

asio::awaitable<void> UserHandler::Secret(RequestContext& c) {
  auto serverID = ServerIDParam(c);
  if (!serverID) co_return Fail(c, serverID.error());
  // One answer for both a restricted server and one without stored secrets; different words would
  // tell the caller which of the two it is.
  const auto notFound = [] {
    return errors::NewNotFoundError("secrets", "No secrets configured for this server");
  };
  // A restricted server's secrets are answered as none, like its store is refused as unknown.
  auto allowed = co_await mayUse(c.Context(), *serverID);
  // Two questions in a row: `!allowed` says that the check itself failed, `!*allowed` that it ran
  // and refused.
  if (!allowed) co_return Fail(c, Internal("Failed to get secrets", allowed.error()));
  if (!*allowed) co_return Fail(c, notFound());
  auto secrets = co_await service_->UserSecrets(c.Context(), *serverID);
  if (!secrets) {
    // Having no secrets is an ordinary outcome and gets the not-found answer; any other error is
    // an internal one.
    if (common::Is(secrets.error(), service::ErrSecretNotFound)) co_return Fail(c, notFound());
    co_return Fail(c, Internal("Failed to get secrets", secrets.error()));
  }
  Ok(c, SecretList(*secrets));
}

asio::awaitable<void> UserHandler::StoreSecret(RequestContext& c) {
  auto serverID = ServerIDParam(c);
  if (!serverID) co_return Fail(c, serverID.error());
  auto req = DecodeSecrets(c);
  if (!req) {
    // The reason goes to the log, while the client gets a fixed text.
    logger_.Error("Failed to decode secret request", {logf::Err(req.error())});
    co_return Fail(c, Validation("Invalid request body"));
  }
  if (req->Secrets.empty()) co_return Fail(c, Validation("Secret(s) required"));
  // A listed server whose groups the caller does not share gets the answer of a server without
  // a template, so that restricted servers are not revealed: storing would otherwise set off a
  // discovery that lists that server's items as the caller's own.
  auto tmpl = co_await cache_->Template(c.Context(), *serverID);
  if (!tmpl) co_return Fail(c, Validation("Secret template not found for this server"));
  auto allowed = co_await mayUse(c.Context(), *serverID);
  // Whether the server is restricted cannot be told: nothing is stored.
  if (!allowed) co_return Fail(c, Internal("Failed to store secret", allowed.error()));
  if (!*allowed) co_return Fail(c, Validation("Secret template not found for this server"));

  // The template fetched above is used for the storing and for the discovery, so both work from
  // the same one. Discovery comes after the storing has succeeded; a failed store starts none.
  auto stored = co_await service_->StoreUserSecret(c.Context(), *serverID, req->Secrets, tmpl);
  if (!stored) co_return Fail(c, Internal("Failed to store secret", stored.error()));
  // Without a user in the context the discovery is skipped, and the answer still reports the
  // stored secrets.
  if (auto user = common::auth::UserFromContext(c.Context())) {
    co_await service_->StartDiscoveryWithTemplate(c.Context(), user->ID, *serverID, tmpl);
  }
  Ok(c, SecretList(req->Secrets));
}

// Tells whether the caller may use a server, judged by the server list. False comes only for a
// listed server that `MayUseServer` refuses; an id that is not in the list gives true, so callers
// must deal with unknown servers themselves. A list that cannot be read is an error and not a
// verdict.
asio::awaitable<common::Result<bool>> UserHandler::mayUse(const common::Context& ctx,
                                                          const std::string& serverID) {
  auto user = common::auth::UserFromContext(ctx);
  auto view = co_await cache_->View(ctx, service::ViewRequest{.Servers = true});
  // Must come before `view.Servers` is read in the loop below.
  if (view.Err) co_return common::Errorf("failed to read the server list: {}", view.Err);
  static const std::vector<std::string> kNoGroups;
  for (const auto& s : view.Servers->Servers) {
    // A caller without a user is judged as a member of no group.
    if (s.ID == serverID && !service::MayUseServer(s, user ? user->Groups : kNoGroups)) {
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<void> UserHandler::ToggleServerEnabled(RequestContext& c) {
  auto serverID = ServerIDParam(c);
  if (!serverID) co_return Fail(c, serverID.error());
  auto enabled = DecodeEnabled(c);
  // `!enabled` means that decoding failed, not that the value is false: the body {"enabled":
  // false} passes this line, and `*enabled` is then false.
  if (!enabled) co_return Fail(c, Validation("Invalid request body"));
  // The user is looked for after the id and the body are checked, so a malformed request gets its
  // validation message first.
  auto user = common::auth::UserFromContext(c.Context());
  if (!user) co_return Fail(c, errors::NewUnauthorizedError("User context not found"));
  if (auto err = co_await cache_->SetServerEnabled(c.Context(), user->ID, *serverID, *enabled)) {
    co_return Fail(c, Internal("Failed to toggle server state", err));
  }
  // Repeats the values of the request once the cache has taken them; nothing is read back.
  Ok(c, boost::json::object{{"server_id", *serverID}, {"enabled", *enabled}});
}

asio::awaitable<void> UserHandler::SetPreferredAdapters(RequestContext& c) {
  auto serverID = ServerIDParam(c);
  if (!serverID) co_return Fail(c, serverID.error());
  auto adapters = DecodeAdapters(c);
  if (!adapters) co_return Fail(c, Validation("Invalid request body"));
  auto user = common::auth::UserFromContext(c.Context());
  if (!user) co_return Fail(c, errors::NewUnauthorizedError("User context not found"));
  // `*adapters` is itself an optional: the first `*` opens the result of decoding, and a missing
  // list is handed on as such.
  if (auto err =
          co_await cache_->SetPreferredAdapters(c.Context(), user->ID, *serverID, *adapters)) {
    co_return Fail(c, Internal("Failed to set preferred adapters", err));
  }
  Ok(c, boost::json::object{{"server_id", *serverID}, {"adapters", AdaptersJson(*adapters)}});
}

asio::awaitable<void> UserHandler::PreferredAdapters(RequestContext& c) {
  auto serverID = ServerIDParam(c);
  if (!serverID) co_return Fail(c, serverID.error());
  auto user = common::auth::UserFromContext(c.Context());
  if (!user) co_return Fail(c, errors::NewUnauthorizedError("User context not found"));
  auto adapters = co_await cache_->PreferredAdapters(c.Context(), user->ID, *serverID);
  // Only a failed read ends here. A read that yields no list is a success and is answered with
  // `null` for the adapters.
  if (!adapters) co_return Fail(c, Internal("Failed to get preferred adapters", adapters.error()));
  Ok(c, boost::json::object{{"server_id", *serverID}, {"adapters", AdaptersJson(*adapters)}});
}

}  // namespace quorvex::proxy::handler
