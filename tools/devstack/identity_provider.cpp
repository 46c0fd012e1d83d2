/*
 * Issues signed tokens for the claims a caller asks for and publishes the keys that verify them.
 * New generates the keys, and the list stays fixed afterwards; the state that changes is signing_,
 * the index of the key that signs by default. RegisterRoutes puts thin handlers over the public
 * methods: they parse the body, call Mint or UseSigningKey, and turn errors into 400 answers. The
 * handlers hold a pointer to the provider, so it must outlive the router's use of them.
 */
#include "tools/devstack/identity_provider.hpp"

#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>

#include "common/http/request_context.hpp"
#include "tools/devstack/identifiers.hpp"
#include "tools/devstack/request_body.hpp"

namespace quorvex::devstack {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace http = common::http;
namespace logger = common::logger;
using common::Errorf;
using common::NewError;

// KeySetURL and TokenURL append these to the issuer and RegisterRoutes to the issuer's path, so a
// change here moves both the announced URL and the route.
constexpr std::string_view kKeySetPath = "/protocol/openid-connect/certs";
constexpr std::string_view kTokenPath = "/protocol/openid-connect/token";

// The path of the issuer URL without a trailing "/" ("" for an issuer without a path).
std::string IssuerPath(const std::string& issuer) {
  // An issuer that does not parse also gives "", which puts the routes at the root.
  auto u = boost::urls::parse_uri(issuer);
  std::string path = u ? std::string(u->encoded_path()) : std::string();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Seconds as a whole number; nullopt for a non-number or one beyond any sensible date.
std::optional<std::int64_t> Seconds(const json::value& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.to_number<double>();
  // Written as a negated range so that NaN fails too. The bound also keeps the cast below within
  // int64; the cast drops fractions toward zero, so 90.7 becomes 90.
  if (!(d > -1e11 && d < 1e11)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void OAuthError(http::RequestContext& c, int status, std::string_view error,
                std::string_view description) {
  c.JSON(status, json::object{{"error", error}, {"error_description", description}});
}

}  // namespace

IdentityProvider::IdentityProvider(IdentityProviderOptions options, std::vector<SigningKey> keys,
                                   logger::Logger logger)
    : options_(std::move(options)), keys_(std::move(keys)), logger_(std::move(logger)) {}

common::Result<std::unique_ptr<IdentityProvider>> IdentityProvider::New(
    IdentityProviderOptions options, logger::Logger logger) {
  if (options.Issuer.empty()) return NewError("identity provider: the issuer is required");
  // Key IDs differ on every start, so that a proxy that cached the keys of an earlier run
  // fetches the new set instead of checking signatures with stale keys.
  std::string run = RandomHex(4);
  std::vector<SigningKey> keys;
  for (int i = 1; i <= 2; ++i) {
    // Four random bytes make eight hex digits, so the IDs look like "devstack-1a2b3c4d-1" and
    // "devstack-1a2b3c4d-2".
    auto key = SigningKey::Generate(fmt::format("devstack-{}-{}", run, i), options.KeyBits);
    if (!key) return Errorf("identity provider: {}", key.error());
    keys.push_back(std::move(*key));
  }
  return std::unique_ptr<IdentityProvider>(
      new IdentityProvider(std::move(options), std::move(keys), std::move(logger)));
}

std::string IdentityProvider::KeySetURL() const {
  return options_.Issuer + std::string(kKeySetPath);
}

std::string IdentityProvider::TokenURL() const {
  return options_.Issuer + std::string(kTokenPath);
}

// Lists both keys whichever one is signing, so tokens from before and after a UseSigningKey call
// can be checked against the same set.
json::object IdentityProvider::KeySet() const {
  json::array keys;
  for (const auto& k : keys_) keys.push_back(k.JWK());
  return json::object{{"keys", std::move(keys)}};
}

json::object IdentityProvider::Configuration() const {
  const auto& iss = options_.Issuer;
  return json::object{
      {"issuer", iss},
      {"authorization_endpoint", iss + "/protocol/openid-connect/auth"},
      {"token_endpoint", TokenURL()},
      {"userinfo_endpoint", iss + "/protocol/openid-connect/userinfo"},
      {"jwks_uri", KeySetURL()},
      {"response_types_supported", json::array{"code"}},
      {"grant_types_supported", json::array{"authorization_code", "refresh_token"}},
      {"subject_types_supported", json::array{"public"}},
      {"id_token_signing_alg_values_supported", json::array{"RS256"}},
      {"code_challenge_methods_supported", json::array{"plain", "S256"}},
      {"token_endpoint_auth_methods_supported",
       json::array{"client_secret_basic", "client_secret_post"}},
      {"scopes_supported", json::array{"openid", "profile", "email", "roles"}},
      {"claims_supported", json::array{"iss", "sub", "aud", "exp", "iat", "user_id", "username",
                                       "preferred_username", "email", "group", "roles"}},
  };
}

// Refuses contradictory members, settles the key and the expiry, then lays the request's members
// over the defaults. It changes no member state, so a refused request leaves nothing behind.
common::Result<MintedToken> IdentityProvider::Mint(const json::object& request) const {
  auto sub = StringMember(request, "sub");
  if (!sub || sub->empty()) return NewError("\"sub\" must be a non-empty string");
  if (request.contains("iss")) return NewError("\"iss\" cannot be set: the issuer is fixed");
  if (request.contains("exp") && request.contains("ttl")) {
    return NewError("give either \"exp\" or \"ttl\", not both");
  }

  const SigningKey* key = &keys_[signing_.load()];
  if (auto it = request.find("kid"); it != request.end()) {
    auto* kid = it->value().if_string();
    // A "kid" that is not a string is refused like an unknown ID, rather than falling back to the
    // current signing key.
    key = kid ? FindKey(*kid) : nullptr;
    if (!key) return NewError("\"kid\" names no key of this provider");
  }

  // Read once, so that the default "iat", a relative "exp" and ExpiresIn agree with each other.
  std::int64_t now = UnixNow();
  std::optional<std::int64_t> exp =
      now + std::chrono::duration_cast<std::chrono::seconds>(options_.DefaultTTL).count();
  if (auto it = request.find("ttl"); it != request.end()) {
    auto ttl = Seconds(it->value());
    if (!ttl) return NewError("\"ttl\" must be a number of seconds");
    // A negative value is allowed: with now at 1000, a "ttl" of -60 gives "exp" 940 and ExpiresIn
    // -60.
    exp = now + *ttl;
  }
  if (auto it = request.find("exp"); it != request.end()) {
    if (it->value().is_null()) {
      // An empty exp means no "exp" claim and no "expires_in" in the token answer.
      exp.reset();
    } else if (auto at = Seconds(it->value())) {
      exp = *at;
    } else {
      return NewError("\"exp\" must be a number of seconds since the epoch, or null");
    }
  }

  json::object claims{{"iss", options_.Issuer},
                      {"sub", *sub},
                      {"aud", options_.ClientID},
                      {"azp", options_.ClientID}};
  if (exp) claims["exp"] = *exp;
  claims["iat"] = now;
  claims["jti"] = RandomUUID();
  // Copied after the defaults so that a requested "aud", "azp", "iat" or "jti" replaces them.
  // "exp" is skipped because its checked whole-second value is already set, "kid" and "ttl"
  // because they steer the minting and are not claims.
  for (const auto& m : request) {
    if (m.key() == "kid" || m.key() == "ttl" || m.key() == "exp") continue;
    claims[m.key()] = m.value();
  }

  auto token = key->SignToken(claims);
  if (!token) return token.error();
  MintedToken minted{std::move(*token), std::nullopt};
  if (exp) minted.ExpiresIn = *exp - now;
  return minted;
}

common::Result<std::string> IdentityProvider::SignClaims(const json::object& claims,
                                                         std::string_view kid) const {
  const SigningKey* key = kid.empty() ? &keys_[signing_.load()] : FindKey(kid);
  if (!key) return Errorf("unknown key ID {}", kid);
  return key->SignToken(claims);
}

std::vector<std::string> IdentityProvider::KeyIDs() const {
  std::vector<std::string> ids;
  for (const auto& k : keys_) ids.push_back(k.KeyID());
  return ids;
}

std::string IdentityProvider::SigningKeyID() const {
  return keys_[signing_.load()].KeyID();
}

common::Error IdentityProvider::UseSigningKey(std::string_view kid) {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].KeyID() == kid) {
      // Just the index is swapped; keys_ stays as it was, so key pointers held by a Mint or
      // SignClaims in progress remain valid.
      signing_.store(i);
      logger_.Info("Signing key changed", {logger::String("kid", kid)});
      return {};
    }
  }
  return Errorf("unknown key ID {}", kid);
}

// The pointer refers into keys_ and lives as long as the provider; null means that no key has this
// ID.
const SigningKey* IdentityProvider::FindKey(std::string_view kid) const {
  for (const auto& k : keys_) {
    if (k.KeyID() == kid) return &k;
  }
  return nullptr;
}

void IdentityProvider::RegisterRoutes(http::Router& router) {
  std::string base = IssuerPath(options_.Issuer);

  router.GET(base + std::string(kKeySetPath),
             [this](http::RequestContext& c) -> asio::awaitable<void> {
               c.JSON(200, KeySet());
               co_return;
             });

  router.GET(base + "/.well-known/openid-configuration",
             [this](http::RequestContext& c) -> asio::awaitable<void> {
               c.JSON(200, Configuration());
               co_return;
             });

  router.POST(
      base + std::string(kTokenPath), [this](http::RequestContext& c) -> asio::awaitable<void> {
        // A substring test, so "application/json; charset=utf-8" passes. It comes before parsing
        // so that form-encoded grants get their own OAuth error code instead of "invalid_request".
        if (c.GetHeader("Content-Type").find("json") == std::string_view::npos) {
          OAuthError(c, 400, "unsupported_grant_type",
                     "this provider only mints tokens from a JSON claims body");
          co_return;
        }
        auto body = ObjectBody(c);
        if (!body) {
          OAuthError(c, 400, "invalid_request", "the body must be a JSON object");
          co_return;
        }
        auto minted = Mint(*body);
        if (!minted) {
          OAuthError(c, 400, "invalid_request", minted.error().Message());
          co_return;
        }
        json::object answer{{"access_token", minted->AccessToken}, {"token_type", "Bearer"}};
        if (minted->ExpiresIn) answer["expires_in"] = *minted->ExpiresIn;
        // Mint succeeded, so "sub" is known to be a non-empty string and the dereference has a
        // value.
        logger_.Debug("Token minted", {logger::String("sub", *StringMember(*body, "sub"))});
        c.JSON(200, answer);
      });

  // Both signing-key routes copy this lambda, so the POST answer shows the state after the change
  // in the same shape as GET.
  auto signing_key_state = [this] {
    json::array ids;
    for (const auto& id : KeyIDs()) ids.push_back(json::string(id));
    return json::object{{"kid", SigningKeyID()}, {"keys", std::move(ids)}};
  };
  router.GET(base + "/devstack/signing-key",
             [signing_key_state](http::RequestContext& c) -> asio::awaitable<void> {
               c.JSON(200, signing_key_state());
               co_return;
             });
  router.POST(base + "/devstack/signing-key",
              [this, signing_key_state](http::RequestContext& c) -> asio::awaitable<void> {
                auto body = ObjectBody(c);
                std::string kid;
                if (body) {
                  // "kid" goes before "index" when both are given. An index must be an integer
                  // within keys_, here 0 or 1; otherwise kid stays empty and the request ends in
                  // the 400 below.
                  if (auto k = StringMember(*body, "kid")) {
                    kid = *k;
                  } else if (auto it = body->find("index");
                             it != body->end() && it->value().is_int64() &&
                             it->value().get_int64() >= 0 &&
                             static_cast<std::size_t>(it->value().get_int64()) < keys_.size()) {
                    kid = keys_[static_cast<std::size_t>(it->value().get_int64())].KeyID();
                  }
                }
                // UseSigningKey returns an error that tests true on failure, so this condition
                // also performs the switch. The empty check goes first, so a body that names no
                // key never reaches it.
                if (kid.empty() || UseSigningKey(kid)) {
                  c.JSON(400, json::object{{"error", "name a key by \"kid\" or \"index\""}});
                  co_return;
                }
                c.JSON(200, signing_key_state());
              });
}

}  // namespace quorvex::devstack
