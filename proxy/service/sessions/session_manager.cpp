/*
 * Keeps session records as JSON text in Redis and settles concurrent writes by comparing that
 * text. `LoadSession` returns a record with the exact text it came from; `ModifySession` saves
 * through a Lua script only while that text is still stored, and otherwise reads again and repeats
 * the change. `UpdateSession`, which `CreateSession` also uses, overwrites without comparing. A
 * load that finds old activity starts a detached save through the same script. Apart from Redis,
 * `TouchDue` keeps marks in process memory, under a mutex, to tell callers when a `TouchSession`
 * is due.
 */
#include "proxy/service/sessions/session_manager.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "common/json/json.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/utils/uuid.hpp"

namespace quorvex::proxy::service {

const common::Error ErrSessionNotFound = common::NewError("session not found");

namespace {

using common::Nanos;

// A load later than this after the last activity refreshes it.
constexpr auto kActivityGrain = std::chrono::minutes(1);
// Compare-and-set saves of one change that may lose to other saves before it gives up.
constexpr int kMaxSessionSaveAttempts = 20;

// SET KEYS[1] to ARGV[2] only while it still holds ARGV[1]; ARGV[3] is the expiry in
// milliseconds, "0" for none. 1 when written.
constexpr std::string_view kSaveIfUnchanged = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
if ARGV[3] == '0' then
  redis.call('SET', KEYS[1], ARGV[2])
else
  redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
end
return 1
)";

std::string SessionKey(std::string_view id) {
  std::string k(kSessionKeyPrefix);
  k.append(id);
  return k;
}

// Milliseconds of the expiry as SET's PX takes them; a positive time below a millisecond is one.
std::string ExpiryMillis(Nanos ttl) {
  if (ttl.count() <= 0) return "0";
  // The cast truncates: 1,500,000 ns gives 1, but 400,000 ns gives 0, which the script would read
  // as no expiry at all, hence the raise to 1.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count();
  return std::to_string(ms < 1 ? 1 : ms);
}

// Owns what it uses, so that it may outlive the request and the manager's caller.
asio::awaitable<void> SaveLastActivity(std::shared_ptr<common::redis::Client> redis,
                                       common::logger::Logger logger, std::string id,
                                       std::string readText, std::string newText, Nanos ttl) {
  auto ctx = common::Context::Background();
  // For a key that is gone, GET yields false in Lua, which differs from any text, so nothing is
  // written. A reply of 0 is not reported: losing to another save is a normal outcome here.
  auto r = co_await redis->Eval(ctx, kSaveIfUnchanged, {SessionKey(id)},
                                {std::move(readText), std::move(newText), ExpiryMillis(ttl)});
  if (!r.ok() || r->IsError()) {
    auto cause = r.ok() ? common::NewError(r->Str()) : r.error();
    logger.Warn("Failed to update session last activity",
                {common::logger::String("session_id", id),
                 common::logger::Err(common::Errorf("failed to update session: {}", cause))});
  }
}

}  // namespace

SessionManager::SessionManager(std::shared_ptr<common::redis::Client> redis,
                               common::logger::Logger logger, Nanos ttl,
                               BackgroundStarter background)
    : redis_(std::move(redis)),
      logger_(std::move(logger)),
      ttl_(ttl),
      background_(background ? std::move(background) : BackgroundStarter(common::runtime::Spawn)) {}

asio::awaitable<common::Result<model::Session>> SessionManager::CreateSession(
    const common::Context& ctx, std::string userID, std::vector<std::string> groups,
    std::optional<boost::json::object> capabilities) {
  model::Session s;
  s.ID = common::NewUUID();
  s.UserID = std::move(userID);
  s.Groups = std::move(groups);
  s.ClientCapabilities = std::move(capabilities);
  s.CreatedAt = std::chrono::system_clock::now();
  s.LastActivity = s.CreatedAt;
  // With a zero `ttl_` this equals `CreatedAt`; what ends a session is the expiry of its Redis
  // key, not this field.
  s.ExpiresAt = s.CreatedAt + std::chrono::duration_cast<common::SystemTime::duration>(ttl_);
  if (auto err = co_await UpdateSession(ctx, s)) co_return err;
  co_return s;
}

// Writes without comparing, so it replaces a concurrent save and recreates a key that has expired;
// `ModifySession` does neither.
asio::awaitable<common::Error> SessionManager::UpdateSession(const common::Context& ctx,
                                                             const model::Session& session) {
  auto text = common::json::Marshal(model::ToJson(session));
  if (auto err = co_await redis_->Set(ctx, SessionKey(session.ID), text, ttl_)) {
    co_return common::Errorf("failed to update session: {}", err);
  }
  co_return common::Error{};
}

asio::awaitable<common::Result<model::Session>> SessionManager::GetSession(
    const common::Context& ctx, std::string id) {
  auto loaded = co_await LoadSession(ctx, std::move(id));
  if (!loaded) co_return loaded.error();
  co_return std::move(loaded->Session);
}

asio::awaitable<common::Result<StoredSession>> SessionManager::LoadSession(
    const common::Context& ctx, std::string id) {
  auto raw = co_await redis_->Get(ctx, SessionKey(id));
  if (!raw.ok()) {
    if (common::Is(raw.error(), common::redis::ErrNil)) {
      co_return common::Errorf("{}: {}", ErrSessionNotFound, id);
    }
    co_return common::Errorf("failed to get session: {}", raw.error());
  }
  model::Session s;
  auto parsed = common::json::Parse(*raw);
  auto err = parsed.ok() ? model::FromJson(*parsed, s) : parsed.error();
  if (err) co_return common::Errorf("{}: failed to unmarshal session: {}", ErrSessionNotFound, err);

  auto now = std::chrono::system_clock::now();
  // Strictly more than the grain: after activity at 12:00:00, a load at 12:01:00 changes nothing
  // and one at 12:01:01 refreshes.
  if (now - s.LastActivity > kActivityGrain) {
    s.LastActivity = now;
    // The save gets its own copy of the text as read, because `raw` is moved into the result
    // below, and it shares the client, so it needs neither this coroutine nor the manager.
    background_(co_await asio::this_coro::executor,
                SaveLastActivity(redis_, logger_, std::move(id), *raw,
                                 common::json::Marshal(model::ToJson(s)), ttl_));
  }
  // The record may now carry a newer `LastActivity` than the text. The text must stay exactly as
  // read, since the script compares it whole.
  co_return StoredSession{std::move(s), std::move(*raw)};
}

// `change` can run up to 20 times, each later time on a freshly read record, so it should depend
// on that record alone and not pile up effects elsewhere.
asio::awaitable<common::Result<model::Session>> SessionManager::ModifySession(
    const common::Context& ctx, const StoredSession& loaded, const SessionChange& change) {
  model::Session session = loaded.Session;
  std::string expected = loaded.Text;
  for (int attempt = 1;; ++attempt) {
    // Nothing is written, so the time to live is not restarted either. Edits `change` made before
    // returning false are still in the returned copy.
    if (!change(session)) co_return session;
    auto text = common::json::Marshal(model::ToJson(session));
    auto r = co_await redis_->Eval(ctx, kSaveIfUnchanged, {SessionKey(session.ID)},
                                   {expected, text, ExpiryMillis(ttl_)});
    if (!r.ok()) co_return common::Errorf("failed to update session: {}", r.error());
    if (r->IsError()) co_return common::Errorf("failed to update session: {}", r->Str());
    if (r->IsInteger() && r->Int() == 1) co_return session;
    if (attempt == kMaxSessionSaveAttempts) {
      co_return common::Errorf("failed to update session: {} saves of session {} in between",
                               attempt, session.ID);
    }
    // Another save came first: apply the change to what it stored.
    auto current = co_await redis_->Get(ctx, SessionKey(session.ID));
    if (!current.ok()) {
      if (common::Is(current.error(), common::redis::ErrNil)) {
        co_return common::Errorf("session not found: {}", session.ID);
      }
      co_return common::Errorf("failed to get session: {}", current.error());
    }
    model::Session fresh;
    auto parsed = common::json::Parse(*current);
    auto err = parsed.ok() ? model::FromJson(*parsed, fresh) : parsed.error();
    if (err) co_return common::Errorf("failed to unmarshal session: {}", err);
    // Record and text are replaced together: a save compared against a newer text than its record
    // was parsed from would undo a change it never saw.
    session = std::move(fresh);
    expected = std::move(*current);
  }
}

asio::awaitable<common::Result<model::Session>> SessionManager::ModifySession(
    const common::Context& ctx, std::string id, const SessionChange& change) {
  // This load may itself start an activity save. If that lands first, the first attempt below gets
  // 0 and the loop applies `change` again to the refreshed record.
  auto loaded = co_await LoadSession(ctx, std::move(id));
  if (!loaded) co_return loaded.error();
  co_return co_await ModifySession(ctx, *loaded, change);
}

asio::awaitable<common::Result<bool>> SessionManager::DeleteSession(const common::Context& ctx,
                                                                    std::string_view id) {
  auto removed = co_await redis_->Del(ctx, {SessionKey(id)});
  if (!removed) co_return common::Errorf("failed to delete session: {}", removed.error());
  co_return *removed > 0;
}

common::Nanos SessionManager::TouchInterval() const {
  // A time to live of 5 minutes gives 30 seconds; from 10 minutes upwards the result stays at 1
  // minute.
  return std::min<common::Nanos>(ttl_ / 10, std::chrono::minutes(1));
}

// Checks and sets the mark under one lock, so of two simultaneous requests of a session only one
// is told to touch Redis.
bool SessionManager::TouchDue(std::string_view id) {
  if (ttl_.count() <= 0) return false;
  const auto now = Clock::now();
  const auto interval = TouchInterval();
  std::lock_guard lock(touchedMu_);
  // Once per interval the marks older than it go: the map holds the sessions active within the
  // last two intervals.
  if (now >= nextSweep_) {
    std::erase_if(touched_, [&](const auto& e) { return now - e.second >= interval; });
    nextSweep_ = now + interval;
  }
  auto at = touched_.find(id);
  if (at == touched_.end()) {
    touched_.emplace(id, now);
    return true;
  }
  // Measured from the last true, not the last request: with a 30-second interval, calls at 0, 20
  // and 40 seconds give true, false, true.
  if (now - at->second < interval) return false;
  at->second = now;
  return true;
}

asio::awaitable<common::Error> SessionManager::TouchSession(const common::Context& ctx,
                                                            std::string_view id) {
  // Redis deletes a key that is given an expiry of zero, so sessions stored without one must not
  // reach the call below.
  if (ttl_.count() <= 0) co_return common::Error{};
  auto r = co_await redis_->Expire(ctx, SessionKey(id), ttl_);
  if (!r.ok()) co_return common::Errorf("failed to update session: {}", r.error());
  co_return common::Error{};
}

}  // namespace quorvex::proxy::service
