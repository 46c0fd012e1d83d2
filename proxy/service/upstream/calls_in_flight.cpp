/*
 * Lets `Find` turn a client session and call id into the upstream session serving that call.
 * `Track` enters the call in a table and arms a timer; if the call is still running when it fires,
 * `Record` and `Write` store it in Redis too. Dropping the `Ticket` runs `End`, which cleans up
 * according to the entry's `State` and whether the client left, or leaves that to a write under
 * way. The mutex guards only the table; an entry's changing fields rely on timer, writer and
 * ticket running one at a time on the call's executor.
 */
#include "proxy/service/upstream/calls_in_flight.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "common/json/json.hpp"
#include "common/runtime/io_pool.hpp"

namespace quorvex::proxy::service::upstream {

namespace asio = boost::asio;
namespace json = boost::json;
using common::Errorf;

namespace {

// The id goes in as JSON, so the number 1 and the string "1" give different keys, ending in `:1`
// and `:"1"`.
std::string CallKey(std::string_view clientSessionID, const json::value& id) {
  std::string k(kCallKeyPrefix);
  k.append(clientSessionID);
  k += ':';
  k += common::json::Marshal(id);
  return k;
}

}  // namespace

// Touched only on the executor of its call, but for `key` and `call`, which never change and
// are read by `Find` from any thread.
struct CallsInFlight::Entry {
  Entry(asio::any_io_executor ex, std::string k, CallInFlight c, common::Context client)
      : key(std::move(k)), call(std::move(c)), client(std::move(client)), timer(std::move(ex)) {}

  // Waiting until a write is started, Writing while it is under way, Recorded once it has
  // finished, even if it failed.
  enum class State { Waiting, Writing, Recorded };

  const std::string key;
  const CallInFlight call;
  common::Context client;
  asio::steady_timer timer;
  State state = State::Waiting;
  bool ended = false;
  // Whether the client had left when the call ended (its context is cancelled later anyway,
  // once its request is over).
  bool left = false;
};

CallsInFlight::CallsInFlight(std::shared_ptr<common::redis::Client> redis,
                             common::Nanos recordAfter)
    : redis_(std::move(redis)), recordAfter_(recordAfter) {}

CallsInFlight::Ticket CallsInFlight::Track(asio::any_io_executor ex, const common::Context& client,
                                           std::string_view clientSessionID, const json::value& id,
                                           CallInFlight call) {
  auto e =
      std::make_shared<Entry>(std::move(ex), CallKey(clientSessionID, id), std::move(call), client);
  {
    std::lock_guard lock(mu_);
    // A client that reuses the id of a call still running replaces it: ids name one call.
    local_.insert_or_assign(e->key, e);
  }
  e->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(recordAfter_));
  // The timer lives inside the entry, so a handler holding the entry strongly would keep it alive
  // through its own timer.
  e->timer.async_wait(
      [weak = weak_from_this(), we = std::weak_ptr<Entry>(e)](boost::system::error_code ec) {
        auto self = weak.lock();
        auto entry = we.lock();
        // `ec` alone is not enough: cancelling cannot recall a handler already queued with
        // success. `ended` stops that one from writing a second time after `End`.
        if (ec || !self || !entry || entry->ended) return;
        self->Record(entry);
      });
  return Ticket(shared_from_this(), std::move(e));
}

void CallsInFlight::Record(const std::shared_ptr<Entry>& e) {
  // Set before the coroutine starts, so that an `End` running in between already leaves the
  // cleanup to the writer.
  e->state = Entry::State::Writing;
  common::runtime::Spawn(e->timer.get_executor(), Write(shared_from_this(), e));
}

asio::awaitable<void> CallsInFlight::Write(std::shared_ptr<CallsInFlight> self,
                                           std::shared_ptr<Entry> e) {
  const auto& c = e->call;
  auto text = common::json::Marshal(json::object{{"server_id", c.ServerID},
                                                 {"url", c.URL},
                                                 {"session_id", c.SessionID},
                                                 {"requires_secrets", c.RequiresSecrets}});
  const auto bg = common::Context::Background();
  auto err = co_await self->redis_->Set(bg, e->key, text, kCallTTL);
  e->state = Entry::State::Recorded;
  // For a call still running, `End` does the cleanup later, from the Recorded state.
  if (!e->ended) co_return;
  // The call ended while its record was on its way.
  if (e->left) {
    // The local entry stayed findable until now; from here on the Redis record alone answers,
    // until `kCallTTL` removes it.
    self->Forget(e);
  } else if (!err) {
    co_await Erase(self->redis_, e->key);
  }
}

// Takes its arguments by value because it may run detached. A failed delete is ignored, as the
// record expires by itself.
asio::awaitable<void> CallsInFlight::Erase(std::shared_ptr<common::redis::Client> redis,
                                           std::string key) {
  (void)co_await redis->Del(common::Context::Background(), {key});
}

void CallsInFlight::Forget(const std::shared_ptr<Entry>& e) {
  std::lock_guard lock(mu_);
  // The pointer is compared as well as the key: after an id was reused, the older call must not
  // remove the newer one's entry.
  if (auto it = local_.find(e->key); it != local_.end() && it->second == e) local_.erase(it);
}

CallsInFlight::Ticket& CallsInFlight::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The call held so far has to end first; merely overwriting the pointers would leave it in the
    // table.
    End();
    owner_ = std::move(other.owner_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

CallsInFlight::Ticket::~Ticket() {
  End();
}

void CallsInFlight::Ticket::End() {
  if (!entry_) return;
  // Emptying the members makes a second `End` return at once, while the locals keep both objects
  // alive to the end of this function.
  auto e = std::move(entry_);
  auto owner = std::move(owner_);
  e->ended = true;
  e->left = e->client.Done();
  e->timer.cancel();
  switch (e->state) {
    case Entry::State::Waiting:
      // A client that left may still send its cancellation, to any process.
      if (e->left) {
        owner->Record(e);
      } else {
        owner->Forget(e);
      }
      break;
    case Entry::State::Writing:
      // The writer finishes the job once its record is in.
      if (!e->left) owner->Forget(e);
      break;
    case Entry::State::Recorded:
      owner->Forget(e);
      if (!e->left) common::runtime::Spawn(e->timer.get_executor(), Erase(owner->redis_, e->key));
      break;
  }
}

asio::awaitable<common::Result<std::optional<CallInFlight>>> CallsInFlight::Find(
    const common::Context& ctx, std::string_view clientSessionID, const json::value& id) {
  const std::string key = CallKey(clientSessionID, id);
  {
    // The lock's scope closes before the Redis read: a coroutine may resume on another thread, and
    // a `std::mutex` must be released by the thread that took it.
    std::lock_guard lock(mu_);
    if (auto it = local_.find(key); it != local_.end()) {
      co_return std::optional<CallInFlight>(it->second->call);
    }
  }
  auto text = co_await redis_->Get(ctx, key);
  if (!text) {
    if (common::Is(text.error(), common::redis::ErrNil)) co_return std::optional<CallInFlight>();
    co_return Errorf("failed to read call in flight: {}", text.error());
  }
  auto parsed = common::json::Parse(*text);
  // An unreadable record is answered like a missing one; only a failed read is an error.
  if (!parsed || !parsed->is_object()) co_return std::optional<CallInFlight>();
  const auto& o = parsed->get_object();
  auto str = [&](std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  CallInFlight c{str("server_id"), str("url"), str("session_id"), false};
  if (const auto* r = o.if_contains("requires_secrets"); r && r->is_bool()) {
    c.RequiresSecrets = r->get_bool();
  }
  co_return c;
}

}  // namespace quorvex::proxy::service::upstream
