/*
 * Speaks to Vault's HTTP API: health, login with a JWT, and reading and writing records of the
 * secret engine. Send makes the request, adds the headers and retries; the calls built on it
 * prepare the path and body and judge what comes back. AuthenticateJWT keeps the token it receives
 * in token_, and Send puts it on later requests, so a login has to come before reads and writes
 * that rely on that token. SecretsForUser builds on Secret, which tells the engine versions and a
 * deleted record apart.
 */
#include "common/vault/client.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "common/auth/user_context.hpp"
#include "common/json/decode.hpp"
#include "common/json/json.hpp"
#include "common/runtime/io_pool.hpp"

namespace quorvex::common::vault {
namespace {

// Retried failures back off 100 ms, 200 ms, 400 ms, ... up to 1.5 s.
Nanos RetryDelay(int attempt) {
  // The clamp keeps the shift small however many attempts there are: from attempt 4 on the product
  // is 1600 ms, which the limit below cuts to 1500 ms.
  auto d = std::chrono::milliseconds(100) * (1 << std::min(attempt, 4));
  return std::min<Nanos>(d, std::chrono::milliseconds(1500));
}

// Vault's error list as one line: "* first; * second".
std::string ErrorsText(const std::string& body) {
  // Text that is not JSON, or has no errors list, gives an empty string; Secret relies on that to
  // tell a missing record from another 404.
  auto v = json::Parse(body);
  std::string out;
  if (v && v->is_object()) {
    if (auto it = v->as_object().find("errors");
        it != v->as_object().end() && it->value().is_array()) {
      for (const auto& e : it->value().as_array()) {
        if (!out.empty()) out += "; ";
        out += "* ";
        out += e.is_string() ? std::string(e.get_string()) : json::Marshal(e);
      }
    }
  }
  return out;
}

// The record of a version 2 answer's "data", when it is an object.
const boost::json::object* DataOf(const boost::json::value* v) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->as_object().find("data");
  // The result points into v, so v has to outlive it; if_object gives null when data is of another
  // type.
  return it == v->as_object().end() ? nullptr : it->value().if_object();
}

// The version a version 2 answer's metadata names; nullopt without one.
std::optional<std::int64_t> MetadataVersion(const boost::json::object& data) {
  auto m = data.find("metadata");
  if (m == data.end() || !m->value().is_object()) return std::nullopt;
  const auto& meta = m->value().get_object();
  auto ver = meta.find("version");
  if (ver == meta.end()) return std::nullopt;
  if (ver->value().is_int64()) return ver->value().get_int64();
  if (ver->value().is_uint64()) return static_cast<std::int64_t>(ver->value().get_uint64());
  return std::nullopt;
}

}  // namespace

// A slash is not among the characters kept, so "a/b" becomes "a%2Fb" and stays one segment of the
// path.
std::string EscapePathSegment(std::string_view segment) {
  return boost::urls::encode(segment, boost::urls::pchars);
}

std::string UserServerPath(std::string_view entityID, std::string_view serverID) {
  return "users/" + EscapePathSegment(entityID) + "/servers/" + EscapePathSegment(serverID);
}

Client::Client(vault::Config config, std::shared_ptr<http::Client> transport)
    : config_(std::move(config)), http_(std::move(transport)) {
  // Trailing slashes go because Send appends "/v1/" itself.
  base_ = config_.Address;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Creating the transport is the step that can fail, hence the Result; the overload below takes a
// ready transport and only wraps it.
Result<std::unique_ptr<Client>> NewClient(const Config& config) {
  http::ClientOptions opts;
  opts.Timeout = config.Timeout;
  opts.InsecureSkipVerify = config.TLSInsecure;
  opts.Name = "vault";
  auto transport = http::NewClient(opts);
  if (!transport) return Errorf("failed to create vault client: {}", transport.error());
  return NewClient(config, std::shared_ptr<http::Client>(std::move(*transport)));
}

std::unique_ptr<Client> NewClient(const Config& config, std::shared_ptr<http::Client> transport) {
  return std::make_unique<Client>(config, std::move(transport));
}

std::string Client::FullPath(const std::string& path) const {
  return config_.SecretEngine.Path + "/data/" + path;
}

// Gives a Reply for whatever final status arrives and an error when no answer came or the wait was
// broken off, so callers must check the status themselves. MaxRetries counts the attempts after
// the first: 3 allows four requests, a negative value still allows one. Method and path are held
// by reference across suspensions, so a caller that passes temporaries must await the call in the
// same expression.
boost::asio::awaitable<Result<Client::Reply>> Client::Send(const Context& ctx,
                                                           const std::string& method,
                                                           const std::string& path,
                                                           std::string body) {
  Error last;
  for (int attempt = 0; attempt <= std::max(0, config_.MaxRetries); ++attempt) {
    if (attempt > 0) {
      if (auto err = co_await runtime::SleepFor(ctx, RetryDelay(attempt - 1))) co_return err;
    }
    http::ClientRequest req;
    req.Method = method;
    req.URL = base_ + "/v1/" + path;
    // Copied, not moved, because the next attempt needs the body again.
    req.Body = body;
    if (!body.empty()) req.Header.Set("Content-Type", "application/json");
    if (!token_.empty()) req.Header.Set("X-Vault-Token", token_);
    if (!config_.Namespace.empty()) req.Header.Set("X-Vault-Namespace", config_.Namespace);
    auto resp = co_await http_->Do(ctx, std::move(req));
    if (!resp) {
      last = resp.error();
      // Once the context has ended, further attempts are pointless, so the transport's error is
      // returned as it is.
      if (ctx.Err()) break;
      continue;
    }
    // Server-side failures may pass; client errors and 501 will not.
    if (resp->StatusCode >= 500 && resp->StatusCode != 501 && attempt < config_.MaxRetries) {
      // On the last attempt this branch is not taken, so the caller receives the 5xx answer with
      // its body.
      continue;
    }
    co_return Reply{resp->StatusCode, std::move(resp->Body)};
  }
  // Reached only after a transport failure: a last attempt that got an answer has already returned
  // it.
  co_return last;
}

boost::asio::awaitable<Result<HealthStatus>> Client::Health(const Context& ctx) {
  // By default Vault reports a sealed, uninitialized or standby node with an error status, and
  // Send would retry the 503 of a sealed one. The parameters turn these into 299, so the state is
  // read from the body.
  auto reply = co_await Send(ctx, "GET",
                             "sys/health?uninitcode=299&sealedcode=299&standbycode=299&"
                             "drsecondarycode=299&performancestandbycode=299",
                             "");
  if (!reply) co_return reply.error();
  auto v = json::Parse(reply->body);
  if (!v) {
    co_return Errorf("Error making API request. URL: GET {}/v1/sys/health Code: {}", base_,
                     reply->status);
  }
  HealthStatus h;
  json::ObjectReader r(*v, "HealthResponse");
  r.Bool("initialized", h.Initialized);
  r.Bool("sealed", h.Sealed);
  r.Bool("standby", h.Standby);
  if (r.error()) co_return r.error();
  co_return h;
}

boost::asio::awaitable<Result<AuthInfo>> Client::AuthenticateJWT(const Context& ctx) {
  auto jwt = auth::TokenFromContext(ctx);
  if (jwt.empty()) co_return NewError("authentication token required for secret injection");
  boost::json::object body{{"jwt", jwt}, {"role", config_.JWTRole}};
  // The login has its own time limit and is not cut short by the request's cancellation.
  auto login = ctx.WithoutCancel();
  // This limit spans the whole login, with its retries and pauses, not a single request; at zero
  // or below none is set here.
  if (config_.Timeout.count() > 0) login = login.WithTimeout(config_.Timeout);
  auto reply = co_await Send(login, "PUT", "auth/jwt/login", json::Marshal(body));
  if (!reply) co_return Errorf("failed to login with jwt, error:{}", reply.error());
  if (reply->status < 200 || reply->status >= 300) {
    co_return Errorf("failed to login with jwt, error:{}",
                     Errorf("Error making API request. URL: PUT {}/v1/auth/jwt/login Code: {}. "
                            "Errors: {}",
                            base_, reply->status, ErrorsText(reply->body)));
  }
  auto v = json::Parse(reply->body);
  const boost::json::value* authv = nullptr;
  if (v && v->is_object()) {
    if (auto it = v->as_object().find("auth");
        it != v->as_object().end() && it->value().is_object()) {
      authv = &it->value();
    }
  }
  if (!authv) co_return NewError("no auth info returned from Vault");
  AuthInfo info;
  json::ObjectReader r(*authv, "SecretAuth");
  r.String("client_token", info.ClientToken);
  r.String("accessor", info.Accessor);
  r.Strings("policies", info.Policies);
  r.String("entity_id", info.EntityID);
  r.Int("lease_duration", info.LeaseDuration);
  r.Bool("renewable", info.Renewable);
  if (r.error()) co_return Errorf("failed to login with jwt, error:{}", r.error());
  // Stored only once the answer has been decoded, so a failed login leaves the earlier token in
  // place.
  token_ = info.ClientToken;
  co_return info;
}

boost::asio::awaitable<Result<SecretData>> Client::Secret(const Context& ctx, std::string path) {
  const auto full = FullPath(path);
  auto reply = co_await Send(ctx, "GET", full, "");
  if (!reply) co_return Errorf("failed to read secret from {}: {}", full, reply.error());
  // A parse failure is not reported yet: an error answer need not be JSON, and its status says
  // more. Only with a success status does it become the error returned.
  auto parsed = json::Parse(reply->body);
  const boost::json::value* body = parsed ? &*parsed : nullptr;
  const bool v2 = config_.SecretEngine.Version == 2;
  if (reply->status == 404) {
    // A deleted newest version answers 404 with its metadata; a record that is not there answers
    // 404 without data (and without errors); a 404 with an error list is an error of its own.
    if (const auto* data = DataOf(body); v2 && data) {
      if (auto version = MetadataVersion(*data)) {
        co_return Error(std::make_shared<DeletedSecretError>(full, *version));
      }
    }
    if (ErrorsText(reply->body).empty()) co_return Errorf("secret not found at {}", full);
  }
  if (reply->status < 200 || reply->status >= 300) {
    co_return Errorf("failed to read secret from {}: {}", full,
                     Errorf("Error making API request. URL: GET {}/v1/{} Code: {}. Errors: {}",
                            base_, full, reply->status, ErrorsText(reply->body)));
  }
  // A success answer must carry the record: one that does not is a failed read, not "nothing
  // stored" (which would let a store replace a record it never saw).
  if (!parsed) co_return Errorf("failed to read secret from {}: {}", full, parsed.error());
  const auto* data = DataOf(body);
  if (!data) {
    co_return Errorf("failed to read secret from {}: {}", full,
                     NewError("the answer holds no data"));
  }
  SecretData out;
  if (!v2) {
    // Outside version 2 the record is taken directly from data and no creation time is read, so
    // Created is the time of this read.
    out.Data = *data;
    out.Created = std::chrono::system_clock::now();
    co_return out;
  }
  // Version 2 nests the record one level deeper, as in {"data": {"data": {"key": "value"},
  // "metadata": {"version": 3}}}.
  auto inner = data->find("data");
  if (inner == data->end() || !inner->value().is_object()) {
    // A success answer without a record but with a version is treated like the 404 of a deleted
    // version.
    if (auto version = MetadataVersion(*data)) {
      co_return Error(std::make_shared<DeletedSecretError>(full, *version));
    }
    co_return Errorf("invalid secret format at {}", full);
  }
  out.Data = inner->value().get_object();
  if (auto m = data->find("metadata"); m != data->end() && m->value().is_object()) {
    const auto& meta = m->value().get_object();
    out.Metadata = meta;
    out.Version = MetadataVersion(*data).value_or(0);
    if (auto ct = meta.find("created_time"); ct != meta.end() && ct->value().is_string()) {
      out.Created = ParseRFC3339(ct->value().get_string());
    }
  }
  co_return out;
}

boost::asio::awaitable<Result<SecretData>> Client::SecretsForUser(const Context& ctx,
                                                                  const SecretRequest& req) {
  boost::json::object all;
  std::optional<SecretData> record;
  if (!req.EntityID.empty()) {
    auto secret = co_await Secret(ctx, UserServerPath(req.EntityID, req.ServerID));
    if (secret) {
      // The values are copied out before the move below empties the record.
      for (const auto& m : secret->Data) all[m.key()] = m.value();
      record = std::move(*secret);
    }
  }
  // An empty record counts as none. Past this check record is set, since all is filled only from
  // it, so the dereferences below hold.
  if (all.empty()) co_return Errorf("no secrets found for server {}", req.ServerID);
  SecretData out;
  out.Data = std::move(all);
  out.Created = std::chrono::system_clock::now();
  // The record's version and metadata tell two stores apart without comparing the values.
  out.Version = record->Version;
  out.Metadata = std::move(record->Metadata);
  co_return out;
}

boost::asio::awaitable<Error> Client::PutSecret(const Context& ctx, std::string path,
                                                boost::json::object data,
                                                std::optional<std::int64_t> cas) {
  const auto full = FullPath(path);
  boost::json::object body;
  // Version 2 wraps the record: with cas 3 the body also carries {"options": {"cas": 3}}, and
  // Vault writes only if the current version is 3; cas 0 only creates. Otherwise the data is the
  // whole body and cas is not sent.
  if (config_.SecretEngine.Version == 2) {
    body["data"] = std::move(data);
    if (cas) body["options"] = boost::json::object{{"cas", *cas}};
  } else {
    body = std::move(data);
  }
  auto reply = co_await Send(ctx, "PUT", full, json::Marshal(body));
  if (!reply) co_return Errorf("failed to write secret to {}: {}", full, reply.error());
  if (reply->status < 200 || reply->status >= 300) {
    co_return Errorf("failed to write secret to {}: {}", full,
                     Errorf("Error making API request. URL: PUT {}/v1/{} Code: {}. Errors: {}",
                            base_, full, reply->status, ErrorsText(reply->body)));
  }
  co_return Error();
}

}  // namespace quorvex::common::vault
