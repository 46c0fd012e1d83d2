/*
 * Keeps a client's event stream fed with what bound upstream sessions send on their own streams.
 * `poll` and `Refresh` both lead to `refresh`, which compares the session's bindings with
 * `listeners_` and spawns one `listen` for each binding that is new or has another session id.
 * `listen` calls `follow` again and again; `follow` opens the upstream stream, filters its events
 * and hands them to `send`. Cancelling `life_` ends all of it, since each listener's context is
 * derived from it. `StreamRelays` finds the relay of a client session under a lock of its own.
 */
#include "proxy/handler/stream_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "common/json/json.hpp"
#include "common/runtime/io_pool.hpp"
#include "proxy/handler/sse.hpp"

namespace quorvex::proxy::handler {

namespace logf = common::logger;
namespace json = boost::json;
namespace upstream = service::upstream;

namespace {

// An upstream's own stream may stay silent for long: each event may take this long before the
// stream is opened again.
constexpr auto kIdleStreamLimit = std::chrono::hours(1);
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(30);
constexpr auto kOpenPoll = std::chrono::milliseconds(10);

}  // namespace

SessionStreamRelay::SessionStreamRelay(StreamRelayDeps deps, asio::any_io_executor ex,
                                       std::string clientSessionID, common::Context identity,
                                       std::shared_ptr<common::http::DetachedStream> stream)
    : deps_(std::move(deps)),
      ex_(std::move(ex)),
      clientSessionID_(std::move(clientSessionID)),
      identity_(std::move(identity)),
      stream_(std::move(stream)) {
  // Derived from the background context and not from `identity_`, so that the relay's life ends
  // through `stop_` and not with a request.
  auto [life, stop] = common::Context::Background().WithCancel();
  life_ = life;
  stop_ = std::move(stop);
}

void SessionStreamRelay::Start() {
  // `shared_from_this` needs the relay to be owned by a `shared_ptr` already, so this cannot move
  // into the constructor. The coroutine's copy of the pointer then keeps the relay alive until
  // `poll` ends, which takes a `Stop`.
  common::runtime::Spawn(ex_, poll(shared_from_this()));
}

void SessionStreamRelay::Stop() {
  stop_();
}

asio::awaitable<void> SessionStreamRelay::Refresh() {
  // The work moves to `ex_`, where `listeners_` may be touched, and the caller resumes on its own
  // executor. The lambda takes `self` as a parameter because parameters are copied into the
  // coroutine frame, while captures would go with the temporary lambda.
  co_await asio::co_spawn(
      ex_,
      [](std::shared_ptr<SessionStreamRelay> self) -> asio::awaitable<void> {
        co_await self->refresh();
      }(shared_from_this()),
      asio::use_awaitable);
}

asio::awaitable<void> SessionStreamRelay::poll(
    [[maybe_unused]] std::shared_ptr<SessionStreamRelay> self) {
  do {
    co_await refresh();
  } while (!co_await common::runtime::SleepFor(life_, kBindingsPoll));
}

asio::awaitable<void> SessionStreamRelay::refresh() {
  const auto& bindings = deps_.upstream->Bindings();
  if (!bindings || life_.Done()) co_return;
  auto all = co_await bindings->All(life_, clientSessionID_);
  // A failed read leaves the listeners as they are; taken as an empty list it would close every
  // upstream stream. `life_` is looked at again because `Stop` may have come during the read.
  if (!all || life_.Done()) co_return;

  std::vector<std::string> started;
  for (const auto& [field, binding] : *all) {
    auto it = listeners_.find(field);
    if (it != listeners_.end() && it->second.SessionID == binding.SessionID) continue;
    // A binding replaced (new secrets, a reopened session): its old stream goes.
    if (it != listeners_.end()) it->second.stop();
    auto [ctx, stop] = life_.WithCancel();
    // The entry must stand before `listen` runs: `follow` finds it by field and session id to mark
    // it open.
    listeners_[field] = Listener{binding.SessionID, std::move(stop), false};
    common::runtime::Spawn(ex_, listen(shared_from_this(), field, binding, ctx));
    started.push_back(field);
  }
  // Second pass: listeners whose field is no longer among the bindings are stopped and dropped.
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    const bool bound = std::any_of(all->begin(), all->end(),
                                   [&](const auto& entry) { return entry.first == it->first; });
    if (bound) {
      ++it;
      continue;
    }
    it->second.stop();
    it = listeners_.erase(it);
  }

  const auto deadline = std::chrono::steady_clock::now() + kListenerOpenLimit;
  // Only the fields started by this call are waited for, and one whose entry was erased meanwhile
  // counts as settled.
  auto pending = [&] {
    return std::any_of(started.begin(), started.end(), [&](const std::string& field) {
      auto it = listeners_.find(field);
      return it != listeners_.end() && !it->second.open;
    });
  };
  while (pending() && std::chrono::steady_clock::now() < deadline) {
    if (co_await common::runtime::SleepFor(life_, kOpenPoll)) co_return;
  }
}

// `field`, `binding` and `ctx` are taken by value, since the list they come from dies with
// `refresh` while this coroutine runs on.
asio::awaitable<void> SessionStreamRelay::listen(
    [[maybe_unused]] std::shared_ptr<SessionStreamRelay> self, std::string field,
    upstream::Binding binding, common::Context ctx) {
  auto pause = std::chrono::duration_cast<common::Nanos>(kFirstPause);
  while (!ctx.Done()) {
    const bool again = co_await follow(binding, field, ctx);
    // The entry stays in `listeners_` after a refusal, so `refresh` sees the same session id and
    // starts nothing until the binding changes.
    if (!again) co_return;
    if (co_await common::runtime::SleepFor(ctx, pause)) co_return;
    // The pauses run 1, 2, 4, 8, 16 and then 30 seconds, as 32 is cut to the limit.
    pause = std::min<common::Nanos>(pause * 2, kLongestPause);
  }
}

asio::awaitable<bool> SessionStreamRelay::follow(const upstream::Binding& binding,
                                                 const std::string& field,
                                                 const common::Context& ctx) {
  // Whatever comes of the attempt, the call waiting for this stream to open waits no longer.
  struct Settled {
    SessionStreamRelay* self;
    const std::string& field;
    const std::string& session;
    // Looks the entry up afresh, because `refresh` may have erased or replaced it during a wait.
    // The session id is compared so that a stopped listener does not mark its successor as open.
    ~Settled() {
      auto it = self->listeners_.find(field);
      if (it != self->listeners_.end() && it->second.SessionID == session) it->second.open = true;
    }
  } settled{this, field, binding.SessionID};

  common::http::ClientRequest req;
  req.Method = "GET";
  req.URL = binding.URL;
  req.Header.Set("Accept", "text/event-stream");
  req.Header.Set("mcp-protocol-version", upstream::kMCPProtocolVersion);
  req.Header.Set("Mcp-Session-Id", binding.SessionID);
  bool requiresSecrets = false;
  auto caller = deps_.secrets->Of(identity_, upstream::LoginLog::Quiet);
  auto secrets = co_await caller.ForServer(binding.ServerID);
  switch (secrets.Failed) {
    using enum upstream::SecretsFailure;
    case NoTemplate:
      break;
    case Login:
      co_return true;
    case Read:
      co_return false;
    // `None` means that nothing failed: the secrets are at hand and go into the request, and the
    // flag is passed on with each question asked later.
    case None:
      requiresSecrets = true;
      if (upstream::InjectSecretsIntoRequest(req, secrets.Secrets->Template,
                                             secrets.Secrets->Data.Data)) {
        co_return false;
      }
      break;
  }
  auto resp = co_await deps_.http->Stream(ctx, std::move(req));
  if (!resp) co_return true;
  const int status = (*resp)->StatusCode();
  const bool events =
      (*resp)->Header().Get("Content-Type").find("text/event-stream") != std::string_view::npos;
  // A 404 gives false and ends the attempts, a 503 gives true and is tried again, and a 200 of
  // another content type gives false too.
  if (status != 200 || !events) {
    (*resp)->Close();
    // No such session any more, or no stream offered: nothing comes of asking again.
    co_return status >= 500;
  }
  // Marked at the response head: `Settled` acts only when `follow` ends, so without this `refresh`
  // would wait out its whole limit on a healthy stream.
  if (auto it = listeners_.find(field);
      it != listeners_.end() && it->second.SessionID == binding.SessionID) {
    it->second.open = true;
  }
  deps_.logger.Info("Relaying MCP server stream", {logf::String("server_id", binding.ServerID),
                                                   logf::String("session_id", clientSessionID_)});

  std::shared_ptr<common::http::StreamedResponse> body = std::move(*resp);
  SSEEventReader reader(body, std::chrono::duration_cast<common::Nanos>(kIdleStreamLimit));
  const auto& questions = deps_.upstream->Questions();
  for (;;) {
    auto data = co_await reader.Next();
    if (!data || ctx.Done()) co_return true;
    auto parsed = common::json::ParseGeneric(*data);
    auto* object = parsed ? parsed->if_object() : nullptr;
    const auto* method = object ? object->if_contains("method") : nullptr;
    // Responses, arrays and data that is not JSON have no method here and are dropped.
    if (!method || !method->is_string()) continue;
    const auto* id = object->if_contains("id");
    if (!id || id->is_null()) {
      // Written anew from the parsed value: the reader joins several data lines with line feeds,
      // and `send` frames a single line.
      send(common::json::Marshal(*parsed));
      continue;
    }
    // A request of the upstream's: the client answers it under an id of the proxy's.
    if (!questions || !upstream::StorableID(*id)) continue;
    // Two upstreams may both use the id 1, so the upstream's id is kept with its origin and the
    // client sees the id that `Ask` returns.
    auto asked = co_await questions->Ask(ctx, clientSessionID_,
                                         {binding.ServerID, binding.URL, binding.SessionID, *id,
                                          std::string(method->get_string()), requiresSecrets});
    if (!asked) {
      deps_.logger.Error("Failed to keep upstream request", {logf::Err(asked.error())});
      continue;
    }
    (*object)["id"] = *asked;
    send(common::json::Marshal(*parsed));
  }
}

void SessionStreamRelay::send(std::string_view json) {
  std::string frame;
  // Six bytes for "data: " and two for the closing line feeds.
  frame.reserve(json.size() + 8);
  frame.append("data: ").append(json).append("\n\n");
  stream_->Send(std::make_shared<const std::string>(std::move(frame)));
}

void StreamRelays::Add(std::shared_ptr<SessionStreamRelay> relay) {
  std::shared_ptr<SessionStreamRelay> older;
  {
    std::lock_guard lock(mu_);
    auto& slot = relays_[relay->ClientSessionID()];
    older = slot.lock();
    slot = relay;
  }
  // Stopped after the lock is released, so that nothing the cancellation sets off runs under
  // `mu_`.
  if (older) older->Stop();
}

void StreamRelays::Remove(const SessionStreamRelay* relay) {
  std::lock_guard lock(mu_);
  auto it = relays_.find(relay->ClientSessionID());
  if (it == relays_.end()) return;
  auto current = it->second.lock();
  // A relay that was replaced leaves its successor's entry alone: if B took A's slot, removing A
  // erases nothing while B lives. An expired entry is erased whoever asks.
  if (!current || current.get() == relay) relays_.erase(it);
}

std::shared_ptr<SessionStreamRelay> StreamRelays::Find(const std::string& clientSessionID) {
  std::lock_guard lock(mu_);
  auto it = relays_.find(clientSessionID);
  return it == relays_.end() ? nullptr : it->second.lock();
}

}  // namespace quorvex::proxy::handler
