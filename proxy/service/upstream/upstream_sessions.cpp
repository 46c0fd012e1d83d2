/*
 * Chooses the upstream session for a call, replaces it when the upstream has forgotten it, and
 * ends it with its client session. A call first goes through `Acquire`, which reuses a stored
 * binding or opens a session, and then through `Send`, which may swap the caller's handle for a
 * new one. Both rely on `openAndBind`, where a compare-and-set on the binding decides which of
 * several racing calls has its session shared. Bindings are removed from the store before their
 * sessions are ended, by `EndClientSession` on request and by `SweepExpired` after expiry.
 */
#include "proxy/service/upstream/upstream_sessions.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "common/json/json.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/utils/strings.hpp"

namespace quorvex::proxy::service::upstream {

namespace logf = common::logger;
using common::Result;

namespace {

// Ignores case, so "Session not found" and "invalid session ID" both match. The cast to unsigned
// char is needed because `std::tolower` is undefined for negative values.
bool ContainsSessionWord(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("session") != std::string::npos;
}

}  // namespace

// A 400 counts only with a JSON object whose `error.message` is a string mentioning a session:
// {"error":{"message":"No valid session ID"}} gives true, while "Invalid params" or a body that
// does not parse gives false. The strictness matters because true makes `Send` open a new session
// and repeat the request.
bool SessionLost(int status, std::string_view body) {
  if (status == 404) return true;
  if (status != 400) return false;
  auto parsed = common::json::Parse(body);
  if (!parsed || !parsed->is_object()) return false;
  const auto* err = parsed->get_object().if_contains("error");
  const auto* message =
      err && err->is_object() ? err->get_object().if_contains("message") : nullptr;
  return message && message->is_string() && ContainsSessionWord(message->get_string());
}

UpstreamSessions::UpstreamSessions(config::UpstreamSessionMode mode, std::shared_ptr<MCPClient> mcp,
                                   std::shared_ptr<common::redis::Client> redis,
                                   common::logger::Logger logger)
    : mode_(mode), mcp_(std::move(mcp)), logger_(std::move(logger)) {
  if (redis) {
    bindings_ = std::make_shared<SessionBindings>(redis);
    questions_ = std::make_shared<PendingQuestions>(redis);
    calls_ = std::make_shared<CallsInFlight>(redis);
  }
}

asio::awaitable<Result<std::shared_ptr<UpstreamSession>>> UpstreamSessions::Acquire(
    const common::Context& ctx, const ClientScope& client, const UpstreamTarget& target) {
  const auto caps = ClientCapabilities(client.Capabilities);
  // Reuse needs the per-client mode, a client session to bind to and a store for the binding. If
  // one is absent, the call gets a session of its own, which is never bound.
  if (!Bound() || client.SessionID.empty() || !bindings_) {
    co_return co_await mcp_->OpenSession(ctx, target.URL, target.Template, target.Secrets, caps);
  }
  const std::string field = BindingField(target.ServerID, target.URL);
  std::optional<Binding> current;
  // A list without this field means that nothing is bound, and Redis is not asked again. Should
  // the list be out of date, the compare-and-set in `openAndBind` notices.
  if (client.Known) {
    for (const auto& [f, b] : *client.Known) {
      if (f == field) current = b;
    }
  } else {
    auto read = co_await bindings_->Get(ctx, client.SessionID, field);
    if (!read) {
      // Without the binding the call still goes, in a session of its own.
      logger_.Warn("Failed to read upstream session binding",
                   {logf::String("session_id", client.SessionID), logf::Err(read.error())});
      co_return co_await mcp_->OpenSession(ctx, target.URL, target.Template, target.Secrets, caps);
    }
    current = std::move(*read);
  }
  // A session opened with other secrets must not serve this call. The mismatching binding is
  // passed on as the expected value, so that the new one replaces exactly it.
  if (current && current->Fingerprint == target.Fingerprint) {
    co_return std::make_shared<UpstreamSession>(current->SessionID, target.URL);
  }
  co_return co_await openAndBind(ctx, client, target, current);
}

// The upstream session is opened before the binding is attempted, so racing calls may each open
// one, but only one gets stored. `expected` is what the caller believes the field holds, with
// nullopt for nothing. Failing to open is the only error returned; if binding fails, the call
// still proceeds in the session just opened, unshared.
asio::awaitable<Result<std::shared_ptr<UpstreamSession>>> UpstreamSessions::openAndBind(
    const common::Context& ctx, const ClientScope& client, const UpstreamTarget& target,
    const std::optional<Binding>& expected) {
  auto opened = co_await mcp_->OpenSession(ctx, target.URL, target.Template, target.Secrets,
                                           ClientCapabilities(client.Capabilities));
  if (!opened) co_return opened.error();
  std::shared_ptr<UpstreamSession> session = std::move(*opened);
  Binding fresh{target.ServerID, target.URL, session->ID(), target.Fingerprint};
  // The binding outlives this request.
  auto bound = co_await bindings_->Bind(ctx.WithoutCancel(), client.SessionID,
                                        BindingField(target.ServerID, target.URL), fresh, expected);
  if (!bound) {
    logger_.Warn("Failed to bind upstream session",
                 {logf::String("session_id", client.SessionID), logf::Err(bound.error())});
    co_return session;
  }
  auto ex = co_await asio::this_coro::executor;
  switch (bound->Result) {
    case BindOutcome::Kind::Bound:
      logger_.Info("Bound upstream session", {logf::String("server_id", target.ServerID),
                                              logf::String("session_id", client.SessionID)});
      // From here other calls and processes may use the session through its binding, so it must
      // not end when this call drops its handle.
      session->Release();
      // A binding of other secrets is replaced: its session is no one's any more. One the
      // upstream lost needs no end.
      if (expected && expected->Fingerprint != target.Fingerprint) {
        // When `Send` replaces a forgotten session, `expected` carries the target's own
        // fingerprint, so this branch is skipped and no DELETE goes out for it.
        end(ex, *expected, target.Template, target.Secrets);
      }
      co_return session;
    case BindOutcome::Kind::Lost:
      // Another call bound a session first: use it when it has the same secrets; ours ends.
      if (bound->Current && bound->Current->Fingerprint == target.Fingerprint) {
        // Returning the winner's session drops the only handle to ours, which was not released and
        // so ends here.
        co_return std::make_shared<UpstreamSession>(bound->Current->SessionID, target.URL);
      }
      // The stored session was opened with different secrets and cannot be shared, so this call
      // keeps its own, unbound, until its last handle goes.
      co_return session;
    case BindOutcome::Kind::ClientGone:
      // With no client session left, nothing would later end a bound upstream session, so this one
      // stays tied to its handle.
      co_return session;
  }
  co_return session;
}

// Sends at most twice. The second answer is returned whatever its status, so an upstream that
// rejects every session cannot cause a loop. `session` is replaced in place, and the caller must
// use the new handle from then on.
asio::awaitable<Result<std::unique_ptr<common::http::StreamedResponse>>> UpstreamSessions::Send(
    const common::Context& ctx, const ClientScope& client, const UpstreamTarget& target,
    std::shared_ptr<UpstreamSession>& session, common::http::ClientRequest req) {
  req.Header.Set("Mcp-Session-Id", session->ID());
  // An owned session was opened for this call alone and has no binding to replace, so its answer
  // is returned without looking for a lost session.
  if (!Bound() || session->Owned()) co_return co_await mcp_->Send(ctx, std::move(req));

  // Copied up front because the first send consumes `req`, and a retry needs the same headers and
  // body.
  common::http::ClientRequest again = req;
  auto resp = co_await mcp_->Send(ctx, std::move(req));
  if (!resp) co_return resp;
  const int status = (*resp)->StatusCode();
  // Other statuses return with their body unread, so that a streamed answer can still be relayed
  // as it arrives.
  if (status != 404 && status != 400) co_return resp;
  auto body = co_await ReadBody(**resp, 64 * 1024);
  if (!SessionLost(status, body ? *body : std::string())) co_return resp;

  logger_.Info("Upstream session no longer known, opening a new one",
               {logf::String("server_id", target.ServerID), logf::Int("status", status)});
  // Rebuilt to equal the stored binding, which the compare-and-set requires. If another call has
  // already replaced it, the bind reports `Lost` and this call takes over that newer session
  // instead.
  Binding stale{target.ServerID, target.URL, session->ID(), target.Fingerprint};
  auto reopened = co_await openAndBind(ctx, client, target, stale);
  if (!reopened) co_return reopened.error();
  session = std::move(*reopened);
  // The copy still names the forgotten session; everything else in it is sent unchanged.
  again.Header.Set("Mcp-Session-Id", session->ID());
  co_return co_await mcp_->Send(ctx, std::move(again));
}

void UpstreamSessions::end(const asio::any_io_executor& ex, const Binding& b,
                           const common::vault::SecretTemplate* secretTemplate,
                           const boost::json::object* secrets) {
  mcp_->EndSession(ex, b.URL, b.SessionID, secretTemplate, secrets);
}

// Taking the bindings removes them first, so no later call can pick up a session that is about to
// be ended. The DELETEs are only queued here; returning does not mean the upstreams have answered.
asio::awaitable<void> UpstreamSessions::EndClientSession(const common::Context& ctx,
                                                         const std::string& clientSessionID,
                                                         const SecretsLookup& secretsOf) {
  if (!bindings_) co_return;
  auto taken = co_await bindings_->TakeAll(ctx, clientSessionID);
  if (!taken) {
    logger_.Warn("Failed to end upstream sessions of client session",
                 {logf::String("session_id", clientSessionID), logf::Err(taken.error())});
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  for (const auto& b : *taken) {
    std::optional<ServerSecrets> secrets;
    // Looked up per binding, since each server has its own secrets. If the lookup yields none, the
    // DELETE still goes out without them.
    if (secretsOf) secrets = co_await secretsOf(b.ServerID);
    end(ex, b, secrets ? &secrets->Template : nullptr, secrets ? &secrets->Data.Data : nullptr);
  }
}

// Claims batch after batch against the same `now` until one comes back empty. The result counts
// ends handed over, not ones the upstream confirmed: two expired clients with three and one
// bindings give 4. After a failed claim, it returns the count reached so far.
asio::awaitable<std::size_t> UpstreamSessions::SweepExpired(
    const common::Context& ctx, std::chrono::system_clock::time_point now) {
  if (!bindings_) co_return 0;
  std::size_t ended = 0;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto claimed = co_await bindings_->ClaimExpired(ctx, now);
    if (!claimed) {
      logger_.Warn("Failed to sweep upstream sessions of expired client sessions",
                   {logf::Err(claimed.error())});
      co_return ended;
    }
    // Secrets cannot be read without the client's token: the ends go without them.
    for (const auto& expired : *claimed) {
      for (const auto& b : expired.Bindings) {
        end(ex, b, nullptr, nullptr);
        ++ended;
      }
    }
    if (claimed->empty()) co_return ended;
  }
}

asio::awaitable<void> UpstreamSessions::RunSweep(common::Context ctx, common::Nanos interval) {
  // The wait comes first, so the first sweep runs one interval after the start. A true result from
  // `SleepFor` means `ctx` ended, which stops the loop.
  while (!co_await common::runtime::SleepFor(ctx, interval)) {
    co_await SweepExpired(ctx, std::chrono::system_clock::now());
  }
}

}  // namespace quorvex::proxy::service::upstream
