// The elicitation round trip: the question relayed to the client on an event stream together with
// the rest of the upstream stream, the client's answer sent upstream, and the sweep of parked
// streams that nobody collected.
#include <fmt/format.h>

#include <array>
#include <boost/json/object.hpp>
#include <mutex>

#include "common/http/url.hpp"
#include "common/json/json.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/telemetry/http_tracing.hpp"
#include "proxy/handler/sse.hpp"
#include "proxy/handler/transport.hpp"

namespace quorvex::proxy::handler {

namespace logf = common::logger;
using common::protocol::ErrorResponse;

namespace {

// The relay reads the upstream stream in pieces of at most this size.
constexpr std::size_t kRelayChunk = 32 * 1024;

}  // namespace

// Parks the rest of an upstream stream under the session's id until the relay takes it. A session
// has one slot, so a second stream parked for it replaces the first.
void MCPHandler::parkElicitation(std::string sessionID, PendingElicitation pending) {
  std::optional<PendingElicitation> replaced;
  {
    std::unique_lock lock(pendingConnsMu_);
    auto& slot = pendingElicitations_[std::move(sessionID)];
    // A slot just created by the lookup has no body, so only a stream that was really parked
    // counts as replaced.
    if (slot.ResponseBody) replaced = std::move(slot);
    slot = std::move(pending);
  }
  // Closed after the lock is released, so other sessions do not wait for it. Without this the
  // replaced upstream response would be dropped unclosed.
  if (replaced) replaced->ResponseBody->Close();
}

// Removes the entry under the lock, so either the relay or the sweep gets a stream, not both.
// Whoever takes it has to close its body.
std::optional<PendingElicitation> MCPHandler::takePendingElicitation(std::string_view sessionID) {
  std::unique_lock lock(pendingConnsMu_);
  auto it = pendingElicitations_.find(std::string(sessionID));
  if (it == pendingElicitations_.end()) return std::nullopt;
  PendingElicitation pending = std::move(it->second);
  pendingElicitations_.erase(it);
  return pending;
}

// Drops every entry older than `kParkedStreamLimit`, one exactly that old staying. The result
// counts the bodies closed, so an entry without a body is erased but not counted.
std::size_t MCPHandler::sweepStaleConnections(std::chrono::system_clock::time_point now) {
  std::size_t closed = 0;
  std::unique_lock lock(pendingConnsMu_);
  for (auto it = pendingElicitations_.begin(); it != pendingElicitations_.end();) {
    if (now - it->second.CreatedAt > kParkedStreamLimit) {
      // Closing never blocks: it only abandons the body.
      if (it->second.ResponseBody) {
        it->second.ResponseBody->Close();
        ++closed;
      }
      // `erase` gives the next entry; advancing the erased iterator instead would be undefined.
      it = pendingElicitations_.erase(it);
    } else {
      ++it;
    }
  }
  return closed;
}

// Sweeps once per interval, the first time after a full one, until the sleep returns true. An
// uncollected stream can therefore outlive its limit by about one interval.
asio::awaitable<void> MCPHandler::CleanStaleConnections(common::Context ctx) {
  while (!co_await common::runtime::SleepFor(ctx, kSweepInterval)) {
    sweepStaleConnections(std::chrono::system_clock::now());
  }
}

// Sends the question as the first event, then takes the stream parked under the session's id and
// copies its bytes to the client until upstream ends. The stream must have been parked before this
// runs. `id` is used for the errors told to the client, while `question` carries its own.
boost::asio::awaitable<void> Transport::handleElicitationSSE(
    common::http::RequestContext& c, const Request& question,
    const std::optional<boost::json::value>& id, const model::Session& session,
    const common::Context& ctx) {
  auto writer = NewSSEWriter(c, logger_);
  if (!writer) {
    logger_.Error("Streaming unsupported", {logf::Err(writer.error())});
    writeJSONRPCError(c, id, kInternalError, "Streaming unsupported");
    co_return;
  }
  writer->SetupHeaders(session.ID);
  if (auto err = co_await writer->WriteEvent("message", question)) {
    logger_.Error("Failed to write elicitation/create SSE event", {logf::Err(err)});
    writeJSONRPCError(c, id, kInternalError, "Failed to write elicitation event");
    co_return;
  }

  // Taken only once the question is written: if that write fails, the stream stays parked and is
  // left to the sweep.
  auto pending = mcpHandler_->takePendingElicitation(session.ID);
  if (!pending || !pending->ResponseBody) {
    logger_.Error("No pending SSE stream found after elicitation/create",
                  {logf::String("session_id", session.ID)});
    // A true result is an error here. It is only logged, as the relay ends either way.
    if (co_await writer->WriteEvent(
            "message",
            ErrorResponse(id, kInternalError, "elicitation session expired or not found"))) {
      logger_.Error("Failed to write error event");
    }
    if (co_await writer->WriteEvent("endpoint", std::string_view("null"))) {
      logger_.Error("Failed to write endpoint event");
    }
    co_return;
  }

  std::shared_ptr<common::http::StreamedResponse> stream = std::move(pending->ResponseBody);
  // A client that leaves while the relay waits for upstream bytes ends the wait at once.
  auto onLeave = ctx.OnCancel([weak = std::weak_ptr(stream)] {
    if (auto u = weak.lock()) u->Close();
  });

  // The buffered bytes go out before the first read below, or the client would get the stream out
  // of order.
  if (!pending->Buffered.empty()) {
    if (auto written = co_await writer->Write(pending->Buffered); !written) {
      logger_.Error("Failed to write proxied SSE chunk", {logf::Err(written.error())});
      stream->Close();
      co_return;
    }
  }
  std::string chunk(kRelayChunk, '\0');
  for (;;) {
    // Leaving here, or after a failed write, skips the clearing at the end, so the session keeps
    // its elicitation.
    if (ctx.Done()) {
      stream->Close();
      co_return;
    }
    auto n = co_await stream->Read(chunk.data(), chunk.size());
    // Zero bytes mean the end of the stream. An error ends the relay in the same way after a
    // warning, and both go on to clear the session.
    if (!n || *n == 0) {
      // A cancelled request closes the stream and so also ends the read; this check keeps that
      // from being logged as an upstream error.
      if (ctx.Done()) {
        stream->Close();
        co_return;
      }
      if (!n) logger_.Warn("Upstream SSE stream ended with error", {logf::Err(n.error())});
      break;
    }
    // Only the bytes just read are passed on, unparsed: a read of 500 bytes sends 500 of the 32768
    // in the buffer.
    if (auto written = co_await writer->Write(std::string_view(chunk.data(), *n)); !written) {
      logger_.Error("Failed to write proxied SSE chunk", {logf::Err(written.error())});
      stream->Close();
      co_return;
    }
  }
  stream->Close();

  // The call is over: the session no longer waits for an answer. Only the elicitation is
  // cleared, so a save made meanwhile by another request of the session stays.
  auto cleared = co_await sessionManager_->ModifySession(ctx.WithoutCancel(), session.ID,
                                                         [](model::Session& s) {
                                                           // False tells that there was nothing left to clear,
                                                           // true that the session was changed.
                                                           if (!s.Elicitation) return false;
                                                           s.Elicitation.reset();
                                                           return true;
                                                         });
  if (!cleared) {
    logger_.Warn("Failed to clear elicitation context from session",
                 {logf::String("session_id", session.ID), logf::Err(cleared.error())});
  }
}

// Sends the client's answer to the server that asked. A `Message` is told to the client, even when
// it holds an error; an error result fails the request itself. The session's elicitation is not
// cleared here but by the relay, once the upstream stream has ended.
asio::awaitable<common::Result<Message>> MCPHandler::elicitationResponse(
    const common::Context& ctx, const Request& req, const model::Session& session) {
  if (!session.Elicitation) {
    logger_.Error(
        "No active elicitation context in session",
        {logf::String("session_id", session.ID), logf::String("user_id", session.UserID)});
    co_return Message(
        ErrorResponse(req.ID, kInvalidRequest, "no active elicitation context found in session"));
  }
  // Points into `session`, which the caller has to keep alive, like `ctx` and `req`, until this
  // coroutine finishes.
  const model::ElicitationContext& pending = *session.Elicitation;

  // The answer goes upstream under the id of the question, whatever id the client gave it.
  Request reply = req;
  reply.ID = pending.PendingMCPCallRequestID;
  auto made = upstream::NewMCPRequest("elicitation response", pending.MCPServerURL,
                                      common::json::Marshal(common::protocol::ToJson(reply)));
  if (!made) {
    logger_.Error("Failed to create HTTP request for elicitation response",
                  {logf::Err(made.error())});
    co_return Message(ErrorResponse(req.ID, kInternalError, "failed to create HTTP request"));
  }
  common::http::ClientRequest answer = std::move(*made);
  // The id of the session with the upstream server, not the proxy's own `session.ID`.
  answer.Header.Set("Mcp-Session-Id", pending.MCPSessionID);

  // The login is made for every server, also one that needs no secrets.
  auto vault = co_await userVault(ctx);
  if (!vault) co_return vault.error();
  if (pending.RequiresSecrets) {
    auto got = co_await serverSecrets(ctx, req, pending.MCPServerID, &*vault);
    if (got.failure) co_return got.failure;
    if (got.answer) co_return std::move(*got.answer);
    // Reached only with neither a failure nor an answer, which is what allows `got.secrets` to be
    // dereferenced. It has to come before the send, which moves the request away.
    if (auto err = upstream::InjectSecretsIntoRequest(answer, got.secrets->Template,
                                                      got.secrets->Data.Data)) {
      logger_.Error("Failed to inject secrets into elicitation response",
                    {logf::String("server_id", pending.MCPServerID), logf::Err(err)});
      co_return err;
    }
  }

  // The shortened URL is for the logs only; the request was built from the full one.
  const std::string mcpURL = common::http::RedactURL(pending.MCPServerURL);
  auto resp = co_await upstream_->Client()->Send(
      common::telemetry::WithMCPAttributes(ctx, {.Method = "elicitation/create"}),
      std::move(answer));
  if (!resp) {
    logger_.Error("Failed to send elicitation response to MCP server",
                  {logf::String("mcp_url", mcpURL), logf::Err(resp.error())});
    co_return resp.error();
  }
  const int status = (*resp)->StatusCode();
  // A short answer is read to its end so that the connection can be used again.
  (void)co_await upstream::ReadBody(**resp, 64 * 1024);
  (*resp)->Close();
  // Only 202 counts as accepted; even a 200 is told to the client as a rejection.
  if (status != 202) {
    logger_.Error("MCP server returned non-OK status",
                  {logf::String("mcp_url", mcpURL), logf::Int("status", status)});
    co_return Message(
        ErrorResponse(req.ID, kInternalError, "MCP server rejected elicitation response"));
  }
  // Goes back under the client's own id: if the question had id 7 and the client answered as 12,
  // upstream saw 7 and the client gets 12.
  Response ok;
  ok.JSONRPC = "2.0";
  ok.ID = req.ID;
  ok.Result = boost::json::object{{"session_id", session.ID}};
  co_return Message(std::move(ok));
}

}  // namespace quorvex::proxy::handler
