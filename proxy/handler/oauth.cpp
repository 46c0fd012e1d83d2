/*
 * Answers the OAuth discovery and registration requests from the proxy's settings. The
 * protected-resource document sends a client to the proxy as its authorization server; that
 * server's metadata is then the provider's own, with the scopes and the registration endpoint
 * replaced by the proxy's, which leads the client to `ClientRegistration`. Only the
 * authorization-server metadata needs a call to the provider.
 */
#include "proxy/handler/oauth.hpp"

#include <boost/json/object.hpp>

#include "common/json/json.hpp"

namespace quorvex::proxy::handler {
namespace {

namespace lg = common::logger;

// An empty list gives null, while a list holding "a" gives ["a"].
boost::json::value ListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  boost::json::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// A string without the suffix comes back unchanged.
std::string TrimSuffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.resize(s.size() - suffix.size());
  return s;
}

// Takes the body by value because sorting reorders its members in place.
void Send(common::http::RequestContext& c, int status, boost::json::value body) {
  common::json::SortKeys(body);
  c.JSON(status, body);
}

}  // namespace

OAuthDocuments::OAuthDocuments(const lg::Logger& logger, config::AuthConfig auth)
    : auth_(std::move(auth)),
      idpClient_(std::make_unique<common::http::Client>()),
      idpErrors_(logger.WithCustomSampling({.Enabled = true,
                                            .Initial = 1,
                                            .Thereafter = 1000,
                                            .Tick = std::chrono::seconds(1),
                                            .MinLevel = "error",
                                            .LogSampledOut = false})) {}

boost::asio::awaitable<void> OAuthDocuments::ProtectedResource(common::http::RequestContext& c) {
  const auto& resource = auth_.ResourceURL;
  // A resource "X/mcp" names "X/" as the authorization server: the suffix cut here has no slash,
  // so the slash stays.
  Send(c, 200,
       boost::json::object{
           {"resource", resource},
           {"authorization_servers", boost::json::array{TrimSuffix(resource, "mcp")}}});
  // Nothing is awaited here; the `co_return` is what makes the function a coroutine.
  co_return;
}

boost::asio::awaitable<void> OAuthDocuments::AuthorizationServer(common::http::RequestContext& c) {
  common::http::ClientRequest req;
  req.URL = auth_.IDP.Issuer + "/.well-known/openid-configuration";
  // Bound to the request, so that a hung provider holds no task or socket past the client's
  // leaving or the time limit.
  auto resp = co_await idpClient_->Do(c.Context().WithTimeout(kIDPMetadataTimeout), std::move(req));
  if (!resp) {
    // Nobody is left to answer, and a client that comes and goes must not write an error line.
    if (c.Context().Err()) co_return;
    // The ten-second limit sits on a context derived from the request's, so a provider that is too
    // slow passes the check above and is logged and answered here.
    idpErrors_.Error("Failed to fetch IDP metadata", {lg::Err(resp.error())});
    Send(c, 500, boost::json::object{{"error", "Failed to fetch OAuth configuration"}});
    co_return;
  }
  if (resp->StatusCode != 200) {
    idpErrors_.Error("IDP returned non-200", {lg::Int("status", resp->StatusCode)});
    Send(c, 502, boost::json::object{{"error", "IDP unavailable"}});
    co_return;
  }
  auto doc = common::json::Parse(resp->Body);
  // Valid JSON such as an array is refused too, since the members are looked up in an object
  // below.
  if (!doc || !doc->is_object()) {
    auto err = doc ? common::NewError("invalid JSON: the metadata document must be an object")
                   : doc.error();
    idpErrors_.Error("Failed to parse IDP metadata", {lg::Err(err)});
    Send(c, 500, boost::json::object{{"error", "Invalid IDP response"}});
    co_return;
  }
  const auto& provider = doc->get_object();
  boost::json::object out;
  // Only these members are taken from the provider. One it leaves out is written as null, and
  // others it sends are dropped.
  for (const char* key :
       {"issuer", "authorization_endpoint", "token_endpoint", "response_types_supported",
        "jwks_uri", "grant_types_supported", "code_challenge_methods_supported",
        "token_endpoint_auth_methods_supported"}) {
    auto it = provider.find(key);
    out[key] = it == provider.end() ? boost::json::value(nullptr) : it->value();
  }
  out["scopes_supported"] = ListOrNull(auth_.SupportedScopes);
  // Here the suffix includes the slash, so "X/mcp" gives "X/client-registration" with a single
  // slash.
  out["registration_endpoint"] = TrimSuffix(auth_.ResourceURL, "/mcp") + "/client-registration";
  Send(c, 200, std::move(out));
}

boost::asio::awaitable<void> OAuthDocuments::ClientRegistration(common::http::RequestContext& c) {
  std::string scope;
  // Scopes are joined by single spaces, as OAuth writes them: "a" and "b" give "a b", and no
  // scopes give an empty string.
  for (const auto& s : auth_.SupportedScopes) {
    if (!scope.empty()) scope += ' ';
    scope += s;
  }
  const auto& idp = auth_.IDP;
  // Nothing of the request is read and nothing is stored, so each registration gets the same
  // answer.
  Send(c, 201,
       boost::json::object{
           {"client_id", idp.ClientID},
           {"client_secret", idp.ClientSecret},
           {"redirect_uris", ListOrNull(auth_.RedirectURIs)},
           {"grant_types", boost::json::array{"authorization_code", "refresh_token"}},
           {"response_types", boost::json::array{"code"}},
           {"token_endpoint_auth_method", "client_secret_basic"},
           {"application_type", "web"},
           {"client_name", idp.ClientID},
           {"scope", scope},
           {"resource", auth_.ResourceURL},
       });
  co_return;
}

}  // namespace quorvex::proxy::handler
