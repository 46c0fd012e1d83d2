/*
 * Keeps the upstream sessions bound to a client session in one Redis hash per client session, plus
 * a shared sorted set that indexes client sessions by expected expiry time. Bind writes a binding
 * by compare-and-set and schedules the expiry; Get and All read; TakeAll and ClaimExpired remove
 * the bindings and return them to the caller. Changes run as Lua scripts, which Redis executes
 * atomically, so concurrent processes cannot interleave within one. The hash is set to expire a
 * margin later than the client session, which leaves ClaimExpired time to collect it.
 */
#include "proxy/service/upstream/session_bindings.hpp"

#include <boost/json.hpp>

#include "common/json/json.hpp"
#include "proxy/service/sessions/session_manager.hpp"

namespace quorvex::proxy::service::upstream {

namespace json = boost::json;
using common::Errorf;
using common::Result;

namespace {

// KEYS: bindings hash, client session key, expiry index. ARGV: field, expected value ("" for
// none), new value, now (ms), margin (ms), client session id.
// {1} stored, {0, current} another value is there, {2} the client session is gone.
constexpr std::string_view kBind = R"(
local ttl = redis.call('PTTL', KEYS[2])
if ttl == -2 then return {2} end
local cur = redis.call('HGET', KEYS[1], ARGV[1])
if (cur or '') ~= ARGV[2] then return {0, cur} end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[3])
if ttl == -1 then
  redis.call('PERSIST', KEYS[1])
else
  redis.call('PEXPIRE', KEYS[1], ttl + tonumber(ARGV[5]))
  redis.call('ZADD', KEYS[3], tonumber(ARGV[4]) + ttl, ARGV[6])
end
return {1}
)";

// KEYS: bindings hash, expiry index. ARGV: client session id. The bindings, removed.
constexpr std::string_view kTakeAll = R"(
local b = redis.call('HGETALL', KEYS[1])
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
return b
)";

// KEYS: client session key, bindings hash, expiry index. ARGV: client session id, now (ms),
// margin (ms). {0} while the session lives (its score and the hash's expiry moved on), {1, b}
// with the bindings b, removed, once it is gone.
constexpr std::string_view kClaim = R"(
local ttl = redis.call('PTTL', KEYS[1])
if ttl >= 0 then
  redis.call('ZADD', KEYS[3], tonumber(ARGV[2]) + ttl, ARGV[1])
  redis.call('PEXPIRE', KEYS[2], ttl + tonumber(ARGV[3]))
  return {0}
end
redis.call('ZREM', KEYS[3], ARGV[1])
if ttl == -1 then
  redis.call('PERSIST', KEYS[2])
  return {0}
end
local b = redis.call('HGETALL', KEYS[2])
redis.call('DEL', KEYS[2])
return {1, b}
)";

std::string BindingsKey(std::string_view clientSessionID) {
  std::string k(kBindingsKeyPrefix);
  k.append(clientSessionID);
  return k;
}

std::string SessionKey(std::string_view clientSessionID) {
  std::string k(kSessionKeyPrefix);
  k.append(clientSessionID);
  return k;
}

// Wall-clock time, since scores written by one process are compared with the clock of another; a
// steady clock has no shared origin.
std::string Millis(std::chrono::system_clock::time_point t) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::string MarginMillis() {
  return std::to_string(std::chrono::milliseconds(kBindingsMargin).count());
}

// The text doubles as the comparison value in Bind, whose script matches it byte for byte against
// the stored one. Changing the fields or their format makes a compare with an already stored
// binding fail.
std::string Encode(const Binding& b) {
  return common::json::Marshal(json::object{{"server_id", b.ServerID},
                                            {"url", b.URL},
                                            {"session_id", b.SessionID},
                                            {"fingerprint", b.Fingerprint}});
}

// A session id is the one field required; the others default to empty strings when missing or not
// text.
std::optional<Binding> Decode(std::string_view text) {
  auto parsed = common::json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->get_object();
  auto str = [&](std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  Binding b{str("server_id"), str("url"), str("session_id"), str("fingerprint")};
  if (b.SessionID.empty()) return std::nullopt;
  return b;
}

// A flat field/value array (HGETALL) as bindings; unreadable values are left out.
std::vector<std::pair<std::string, Binding>> FromPairs(const std::vector<common::redis::Reply>& r) {
  std::vector<std::pair<std::string, Binding>> out;
  // Steps over field and value together; a trailing field without a value is ignored, so three
  // elements give at most one pair.
  for (std::size_t i = 0; i + 1 < r.size(); i += 2) {
    if (auto b = Decode(r[i + 1].Str())) out.emplace_back(r[i].Str(), std::move(*b));
  }
  return out;
}

std::vector<Binding> Values(std::vector<std::pair<std::string, Binding>> pairs) {
  std::vector<Binding> out;
  out.reserve(pairs.size());
  for (auto& [field, b] : pairs) out.push_back(std::move(b));
  return out;
}

// Joins the two ways a command can fail: no reply at all, or a reply that is itself a Redis error.
// The result must be tested before the reply is used.
common::Error ReplyError(const Result<common::redis::Reply>& r) {
  if (!r) return r.error();
  return r->Err();
}

}  // namespace

// Two URLs on the same server get separate fields, and so separate bindings.
std::string BindingField(std::string_view serverID, std::string_view url) {
  std::string f(serverID);
  f += ' ';
  f.append(url);
  return f;
}

SessionBindings::SessionBindings(std::shared_ptr<common::redis::Client> redis)
    : redis_(std::move(redis)) {}

asio::awaitable<Result<std::vector<std::pair<std::string, Binding>>>> SessionBindings::All(
    const common::Context& ctx, std::string_view clientSessionID) {
  auto r = co_await redis_->Do(ctx, {"HGETALL", BindingsKey(clientSessionID)});
  if (auto err = ReplyError(r)) co_return Errorf("failed to read upstream sessions: {}", err);
  co_return FromPairs(r->Elements());
}

// An absent field and an undecodable value both come back as nullopt.
asio::awaitable<Result<std::optional<Binding>>> SessionBindings::Get(
    const common::Context& ctx, std::string_view clientSessionID, std::string_view field) {
  auto r = co_await redis_->Do(ctx, {"HGET", BindingsKey(clientSessionID), field});
  if (auto err = ReplyError(r)) co_return Errorf("failed to read upstream session: {}", err);
  if (r->IsNil()) co_return std::optional<Binding>();
  co_return Decode(r->Str());
}

// Stores the binding if the field still holds what the caller last saw, with no expected value
// meaning that the field must be absent. With 60000 ms left on the client session and now at
// 1000000, the index score becomes 1060000 and the hash expires in 60000 ms plus the margin. A
// client session without an expiry makes the hash persistent and leaves the index untouched.
asio::awaitable<Result<BindOutcome>> SessionBindings::Bind(const common::Context& ctx,
                                                           std::string_view clientSessionID,
                                                           std::string_view field,
                                                           const Binding& binding,
                                                           const std::optional<Binding>& expected) {
  auto r = co_await redis_->Eval(
      ctx, kBind,
      {BindingsKey(clientSessionID), SessionKey(clientSessionID), std::string(kBindingsExpiryKey)},
      {std::string(field), expected ? Encode(*expected) : std::string(), Encode(binding),
       Millis(std::chrono::system_clock::now()), MarginMillis(), std::string(clientSessionID)});
  if (auto err = ReplyError(r)) co_return Errorf("failed to bind upstream session: {}", err);
  const auto& e = r->Elements();
  BindOutcome out;
  // An empty reply maps to -1 and ends up as Lost with no current binding.
  const long long code = e.empty() ? -1 : e[0].Int();
  if (code == 1) co_return out;
  if (code == 2) {
    out.Result = BindOutcome::Kind::ClientGone;
    co_return out;
  }
  out.Result = BindOutcome::Kind::Lost;
  // When a value was expected but the field is gone, the script's false arrives as nil, not as a
  // bulk string, and Current stays unset.
  if (e.size() > 1 && e[1].IsBulk()) out.Current = Decode(e[1].Str());
  co_return out;
}

// Reading and deleting happen in one script, so of two callers one receives the bindings and the
// other an empty list. The index entry goes too, which keeps ClaimExpired from visiting this
// session later.
asio::awaitable<Result<std::vector<Binding>>> SessionBindings::TakeAll(
    const common::Context& ctx, std::string_view clientSessionID) {
  auto r = co_await redis_->Eval(ctx, kTakeAll,
                                 {BindingsKey(clientSessionID), std::string(kBindingsExpiryKey)},
                                 {std::string(clientSessionID)});
  if (auto err = ReplyError(r)) co_return Errorf("failed to remove upstream sessions: {}", err);
  co_return Values(FromPairs(r->Elements()));
}

asio::awaitable<Result<std::vector<ExpiredBindings>>> SessionBindings::ClaimExpired(
    const common::Context& ctx, std::chrono::system_clock::time_point now, std::size_t limit) {
  const std::string nowMs = Millis(now);
  // The limit counts the index entries examined, so fewer results may come back than sessions
  // looked at. A score is only an estimate, because the client session may have been extended
  // since it was written.
  auto due = co_await redis_->Do(ctx, {"ZRANGEBYSCORE", kBindingsExpiryKey, "-inf", nowMs, "LIMIT",
                                       "0", std::to_string(limit)});
  if (auto err = ReplyError(due)) co_return Errorf("failed to read expired sessions: {}", err);
  std::vector<ExpiredBindings> out;
  for (const auto& member : due->Elements()) {
    const std::string& id = member.Str();
    // The script checks the session's real remaining time before taking anything. If an entry due
    // at 1060000 belongs to a session with 30000 ms left at that moment, its score moves to
    // 1090000 and nothing is claimed.
    auto r = co_await redis_->Eval(
        ctx, kClaim, {SessionKey(id), BindingsKey(id), std::string(kBindingsExpiryKey)},
        {id, nowMs, MarginMillis()});
    if (auto err = ReplyError(r)) co_return Errorf("failed to claim expired session: {}", err);
    const auto& e = r->Elements();
    // A live session answers with the single element 0 and is skipped. A vanished one is reported
    // even if its hash was already empty, with an empty binding list.
    if (e.size() < 2 || e[0].Int() != 1) continue;
    out.push_back({id, Values(FromPairs(e[1].Elements()))});
  }
  co_return out;
}

}  // namespace quorvex::proxy::service::upstream
