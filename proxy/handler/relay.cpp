/*
 * Moves messages between client and upstream around a forwarded call. `RelayCallStream` loops over
 * the upstream's events: notifications and requests keep the loop going, anything else is taken as
 * the call's answer and ends it. A request is kept in the question store with its upstream id, URL
 * and session before the client sees it under a new id. `AnswerQuestion`, run for a later POST,
 * takes that entry to find its way back upstream; `CancelCall` looks up the calls in flight in a
 * like manner. Either store can be absent.
 */
#include "proxy/handler/relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>

#include "common/http/url.hpp"
#include "common/json/json.hpp"
#include "common/telemetry/http_tracing.hpp"
#include "proxy/handler/call_secrets.hpp"
#include "proxy/handler/mcp_session.hpp"
#include "proxy/handler/sse.hpp"

namespace quorvex::proxy::handler {

namespace logf = common::logger;
namespace json = boost::json;
namespace upstream = service::upstream;
using common::protocol::ErrorResponse;

namespace {

// A message of the upstream's event stream, by its members.
struct Event {
  // These pointers lead into the classified value, which must outlive the event and not be
  // restructured while they are in use.
  json::object* object = nullptr;
  const json::string* method = nullptr;
  const json::value* id = nullptr;  // null or absent: none

  bool Notification() const { return method && !id; }
  bool Request() const { return method && id; }
};

// A value that is no object yields an event that is neither notification nor request. An id of
// null counts as none, so {"method": "m", "id": null} is a notification.
Event Classify(json::value& v) {
  Event e;
  e.object = v.if_object();
  if (!e.object) return e;
  if (const auto* m = e.object->if_contains("method"); m && m->is_string()) {
    e.method = &m->get_string();
  }
  if (const auto* id = e.object->if_contains("id"); id && !id->is_null()) e.id = id;
  return e;
}

// The platform choice of an elicitation narrowed to `offered`, when its schema has one.
void NarrowPlatform(json::object& question, json::array offered) {
  // Each step down the path yields null unless the value above it is an object, so a question of
  // another shape is left as it is.
  auto* params = question.if_contains("params");
  auto* schema =
      params && params->is_object() ? params->as_object().if_contains("requestedSchema") : nullptr;
  auto* props =
      schema && schema->is_object() ? schema->as_object().if_contains("properties") : nullptr;
  auto* platform =
      props && props->is_object() ? props->as_object().if_contains("platform") : nullptr;
  if (platform && platform->is_object()) {
    // Replaces the choices the upstream listed, or adds the list when the schema had none.
    platform->as_object()["enum"] = std::move(offered);
    common::json::SortKeys(*platform);
  }
}

}  // namespace

bool IsClientAnswer(const Request& req) {
  return req.Method.empty() && req.ID && (req.Result || req.Error);
}

CallRelay::CallRelay(logf::Logger logger, std::shared_ptr<service::CacheManager> cache,
                     std::shared_ptr<upstream::UpstreamSessions> upstream,
                     std::shared_ptr<upstream::UserSecrets> secrets)
    : logger_(std::move(logger)),
      cache_(std::move(cache)),
      upstream_(std::move(upstream)),
      secrets_(std::move(secrets)) {}

boost::asio::awaitable<common::Result<Message>> CallRelay::RelayCallStream(
    const common::Context& ctx, const Request& req, const model::ServerStartedEvent& server,
    std::unique_ptr<common::http::StreamedResponse> resp,
    std::shared_ptr<upstream::UpstreamSession> upstreamSession, const model::Session& session,
    const upstream::UpstreamTarget& target, const std::vector<std::string>& configuredAdapters,
    ClientStream* client) {
  // Shared so that the event reader and the cancel callback can both refer to the stream; the
  // callback holds it weakly and does not prolong its life.
  std::shared_ptr<common::http::StreamedResponse> body = std::move(resp);
  // A client that leaves ends the relay's wait at once; the upstream sees its stream closed.
  auto onLeave = ctx.OnCancel([weak = std::weak_ptr(body)] {
    if (auto b = weak.lock()) b->Close();
  });
  const bool events = client && client->AcceptsEvents();
  const auto& questions = upstream_->Questions();

  // A request the client cannot be asked is answered upstream at once, so the call goes on.
  auto refuse = [&](const json::value& id, std::int64_t code,
                    std::string message) -> boost::asio::awaitable<void> {
    json::object reply{{"jsonrpc", "2.0"},
                       {"id", id},
                       {"error", json::object{{"code", code}, {"message", std::move(message)}}}};
    auto made = upstream::NewMCPRequest("reply", target.URL, common::json::Marshal(reply));
    // Refusing is best effort: if the reply cannot be built or sent, the relay still goes on
    // reading the call's stream.
    if (!made) co_return;
    if (target.Template && target.Secrets) {
      (void)upstream::InjectSecretsIntoRequest(*made, *target.Template, *target.Secrets);
    }
    // The upstream finds the request being answered within its own session, so the reply carries
    // the session id of the call.
    made->Header.Set("Mcp-Session-Id", upstreamSession->ID());
    if (auto sent = co_await upstream_->Client()->Send(ctx.WithoutCancel(), std::move(*made))) {
      (void)co_await upstream::ReadBody(**sent, 64 * 1024);
    }
  };

  SSEEventReader reader(body);
  std::size_t skipped = 0;
  for (bool first = true;; first = false) {
    // The first event is due within the reader's limit; once the upstream has shown it works on
    // the call, the rest of the answer may take as long as the exchange's own limit leaves (a
    // question waits for a person, a long operation for its next progress).
    if (!first) reader.SetTimeLimit(upstream::kUpstreamExchangeLimit);
    auto data = co_await reader.Next();
    if (!data) co_return data.error();
    // Data that does not parse leaves an empty event, which passes both branches below and is
    // reported where the answer is read.
    auto parsed = common::json::ParseGeneric(*data);
    Event e = parsed ? Classify(*parsed) : Event{};

    if (e.Notification()) {
      if (events) {
        if (auto err = co_await client->Send(common::json::Marshal(*parsed))) co_return err;
      } else if (++skipped > kMaxSkippedNotifications) {
        co_return common::Errorf("upstream sent more than {} notifications before its answer",
                                 kMaxSkippedNotifications);
      }
      continue;
    }

    if (e.Request()) {
      const std::string method(*e.method);
      // Copied because `e.id` points into the parsed message, whose id is overwritten before it
      // goes to the client.
      const json::value upstreamID = *e.id;
      if (!events || !questions) {
        co_await refuse(upstreamID, kMethodNotFound,
                        "the client takes no requests on this call (no event stream)");
        continue;
      }
      if (!upstream::StorableID(upstreamID)) {
        co_await refuse(upstreamID, kInvalidRequest,
                        "request id must be a string or an integer of at most 53 bits");
        continue;
      }
      // The question is stored before it is sent, since the client may answer on another POST as
      // soon as it sees the id. Storing goes on even if this call is cancelled meanwhile.
      auto asked = co_await questions->Ask(ctx.WithoutCancel(), session.ID,
                                           {server.ID, target.URL, upstreamSession->ID(),
                                            upstreamID, method, server.RequiresSecrets});
      if (!asked) {
        logger_.Error("Failed to keep upstream request",
                      {logf::String("method", method), logf::Err(asked.error())});
        co_await refuse(upstreamID, kInternalError, "the proxy could not keep the request");
        continue;
      }
      if (method == "elicitation/create") {
        logger_.Info(
            "Received elicitation request from MCP server",
            {logf::String("server_id", server.ID), logf::String("session_id", session.ID)});
        auto preferred = co_await cache_->PreferredAdapters(ctx, session.UserID, server.ID);
        if (!preferred) {
          logger_.Warn("Failed to get preferred adapters",
                       {logf::String("user_id", session.UserID),
                        logf::String("server_id", server.ID), logf::Err(preferred.error())});
        }
        json::array offered;
        // Keeps the user's order and drops what is not configured: preferences a, b, c with c and
        // a configured offer a, c.
        for (const auto& a : preferred ? *preferred : std::vector<std::string>{}) {
          if (std::find(configuredAdapters.begin(), configuredAdapters.end(), a) !=
              configuredAdapters.end()) {
            offered.emplace_back(a);
          }
        }
        NarrowPlatform(*e.object, std::move(offered));
      }
      (*e.object)["id"] = *asked;
      // From here the client knows the request by the proxy's id; the loop goes on without waiting
      // for the answer, which arrives in `AnswerQuestion`.
      if (auto err = co_await client->Send(common::json::Marshal(*parsed))) co_return err;
      continue;
    }

    // The call's answer; the rest of the stream is not read.
    body->Close();
    auto answer = parsed ? common::protocol::ResponseFromJson(*parsed)
                         : common::Result<Response>(parsed.error());
    if (!answer) {
      logger_.Error("Error unmarshalling SSE response",
                    {logf::BoundedString("method", req.Method),
                     logf::BoundedString("event_data", *data, 1024), logf::Err(answer.error())});
      co_return answer.error();
    }
    // The comparison covers the JSON type too: the string "7" does not answer a request with the
    // number 7.
    if (!req.ID || !answer->ID || *answer->ID != *req.ID) {
      // An answer to another request would leave the client waiting for its own.
      logger_.Error(
          "MCP server answered another request",
          {logf::BoundedString("method", req.Method), logf::String("server_id", server.ID)});
      co_return Message(
          ErrorResponse(req.ID, kInternalError, "MCP server answered another request"));
    }
    co_return Message(std::move(*answer));
  }
}

boost::asio::awaitable<CallRelay::AnswerOutcome> CallRelay::AnswerQuestion(
    const common::Context& ctx, const Request& req, const model::Session& session) {
  AnswerOutcome out;
  const auto& questions = upstream_->Questions();
  // The store is searched by string, so an answer with a numeric id is reported as not found.
  if (!questions || !req.ID || !req.ID->is_string()) co_return out;
  auto taken = co_await questions->Take(ctx, session.ID, req.ID->get_string());
  if (!taken) {
    // A failed lookup counts as found, so that the caller gets the error and does not take the
    // question for unknown.
    out.found = true;
    out.message = taken.error();
    co_return out;
  }
  if (!*taken) co_return out;
  out.found = true;
  const upstream::Question& q = **taken;

  // Only the answer goes upstream, under the upstream's own id.
  json::object reply{{"jsonrpc", "2.0"}, {"id", q.UpstreamID}};
  // The message must have passed `IsClientAnswer`: without a result, the error is read unchecked.
  // If both are present, the result is sent.
  if (req.Result) {
    reply["result"] = *req.Result;
  } else {
    reply["error"] = *req.Error;
  }
  auto made = upstream::NewMCPRequest("elicitation response", q.URL, common::json::Marshal(reply));
  if (!made) {
    logger_.Error("Failed to create HTTP request for elicitation response",
                  {logf::Err(made.error())});
    out.message = Message(ErrorResponse(req.ID, kInternalError, "failed to create HTTP request"));
    co_return out;
  }
  common::http::ClientRequest answer = std::move(*made);
  answer.Header.Set("Mcp-Session-Id", q.SessionID);

  // The login is made for every server, also one that needs no secrets.
  auto caller = secrets_->Of(ctx, upstream::LoginLog::Logged);
  if (auto err = co_await caller.Login()) {
    out.message = err;
    co_return out;
  }
  if (q.RequiresSecrets) {
    // Three outcomes are told apart: a failure, a ready answer for the client, or the secrets,
    // which are used only after the first two are ruled out.
    auto got = co_await SecretsForCall(logger_, req, q.ServerID, caller);
    if (got.failure) {
      out.message = got.failure;
      co_return out;
    }
    if (got.answer) {
      out.message = std::move(*got.answer);
      co_return out;
    }
    if (auto err = upstream::InjectSecretsIntoRequest(answer, got.secrets->Template,
                                                      got.secrets->Data.Data)) {
      logger_.Error("Failed to inject secrets into elicitation response",
                    {logf::String("server_id", q.ServerID), logf::Err(err)});
      out.message = err;
      co_return out;
    }
  }

  // The log lines below use the redacted form; the request itself goes to the full URL.
  const std::string mcpURL = common::http::RedactURL(q.URL);
  auto resp = co_await upstream_->Client()->Send(
      common::telemetry::WithMCPAttributes(ctx, {.Method = q.Method}), std::move(answer));
  if (!resp) {
    logger_.Error("Failed to send elicitation response to MCP server",
                  {logf::String("mcp_url", mcpURL), logf::Err(resp.error())});
    out.message = resp.error();
    co_return out;
  }
  const int status = (*resp)->StatusCode();
  // A short answer is read to its end so that the connection can be used again.
  (void)co_await upstream::ReadBody(**resp, 64 * 1024);
  // MCP servers acknowledge a posted response with 202; 200 is accepted as well.
  if (status != 202 && status != 200) {
    logger_.Error("MCP server returned non-OK status",
                  {logf::String("mcp_url", mcpURL), logf::Int("status", status)});
    out.message =
        Message(ErrorResponse(req.ID, kInternalError, "MCP server rejected elicitation response"));
    co_return out;
  }
  logger_.Info("Sent client answer to MCP server",
               {logf::String("method", q.Method), logf::String("server_id", q.ServerID),
                logf::String("session_id", session.ID)});
  // The client's POST gets a result of the proxy's making that names the session, not the
  // upstream's reply body.
  out.message =
      Message(common::protocol::ResultResponse(req.ID, json::object{{"session_id", session.ID}}));
  co_return out;
}

boost::asio::awaitable<bool> CallRelay::CancelCall(const common::Context& ctx, const Request& req,
                                                   const model::Session& session) {
  const auto& calls = upstream_->Calls();
  const auto* params = req.Params && req.Params->is_object() ? &req.Params->as_object() : nullptr;
  const auto* named = params ? params->if_contains("requestId") : nullptr;
  // Without a store of calls or a usable `requestId` there is nothing to look up, and the caller
  // learns that nothing was passed on.
  if (!calls || !named || named->is_null()) co_return false;
  auto call = co_await calls->Find(ctx, session.ID, *named);
  // A failed lookup is treated like a call that is not in flight.
  if (!call || !*call) co_return false;
  const auto& c = **call;

  // The notification goes as the client sent it: the forwarded call kept the client's id.
  Request notice = req;
  // A JSON-RPC notification has no id; with one, the upstream would take it for a request and owe
  // an answer.
  notice.ID.reset();
  auto made = upstream::NewMCPRequest(req.Method, c.URL, common::protocol::Marshal(notice));
  if (!made) co_return false;
  made->Header.Set("Mcp-Session-Id", c.SessionID);
  if (c.RequiresSecrets) {
    auto caller = secrets_->Of(ctx, upstream::LoginLog::Logged);
    auto got = co_await SecretsForCall(logger_, req, c.ServerID, caller);
    // The client expects no answer to a notification, so the reason the secrets are missing is not
    // handed back, unlike in `AnswerQuestion`.
    if (!got.secrets) co_return false;
    if (upstream::InjectSecretsIntoRequest(*made, got.secrets->Template, got.secrets->Data.Data)) {
      co_return false;
    }
  }
  // The send is detached from the client's request, so a client that cancels and leaves at once
  // still has its cancellation delivered.
  auto sent = co_await upstream_->Client()->Send(ctx.WithoutCancel(), std::move(*made));
  if (!sent) {
    logger_.Warn("Failed to pass a cancellation to the MCP server",
                 {logf::String("server_id", c.ServerID), logf::Err(sent.error())});
    co_return false;
  }
  (void)co_await upstream::ReadBody(**sent, 64 * 1024);
  // True means the exchange with the upstream took place; its status is not looked at.
  co_return true;
}

}  // namespace quorvex::proxy::handler
