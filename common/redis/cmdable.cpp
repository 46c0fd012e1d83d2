// The typed commands, written once over `Do` / `DoBlocking` for the client and the transaction.
#include <unordered_set>

#include "common/redis/client.hpp"
#include "common/redis/command_builders.hpp"

namespace quorvex::common::redis {

using detail::ToInt;
using detail::ToStatus;
using detail::ToString;
using detail::ToStrings;

namespace {

// EVAL and EVALSHA need the key count ahead of the keys, because the server can't otherwise tell
// keys from plain arguments. Keys {a, b} and args {x} are sent as name, script, 2, a, b, x; with
// no keys the count 0 is still sent.
Command WithKeysAndArgs(std::string_view name, std::string_view script_or_sha,
                        const std::vector<std::string>& keys,
                        const std::vector<std::string>& args) {
  Command c{name, script_or_sha};
  c.Arg(static_cast<std::int64_t>(keys.size()));
  for (const auto& k : keys) c.Arg(k);
  for (const auto& a : args) c.Arg(a);
  return c;
}

// Duplicates are sent as they stand. An empty list yields a command with no keys, so the callers
// handle that case before they get here.
Command WithKeys(std::string_view name, const std::vector<std::string>& keys) {
  Command c{name};
  for (const auto& k : keys) c.Arg(k);
  return c;
}

}  // namespace

// The temporary Command lives until the whole co_await expression ends, so it outlasts every
// suspension inside Do. Any status text counts as success, not just PONG.
asio::awaitable<Error> Cmdable::Ping(const Context& ctx) {
  auto r = co_await Do(ctx, Command{"PING"});
  if (!r.ok()) co_return r.error();
  co_return ToStatus(*r);
}

// A nil answer passes through Do as a success; it is ToString that turns it into ErrNil, which
// keeps a missing key apart from an empty value.
asio::awaitable<Result<std::string>> Cmdable::Get(const Context& ctx, std::string_view key) {
  auto r = co_await Do(ctx, Command{"GET", key});
  if (!r.ok()) co_return r.error();
  co_return ToString(*r);
}

asio::awaitable<Error> Cmdable::Set(const Context& ctx, std::string_view key,
                                    std::string_view value, Nanos expiry) {
  auto r = co_await Do(ctx, detail::SetCommand(key, value, expiry));
  if (!r.ok()) co_return r.error();
  co_return ToStatus(*r);
}

asio::awaitable<Result<bool>> Cmdable::SetNX(const Context& ctx, std::string_view key,
                                             std::string_view value, Nanos expiry) {
  auto cmd = detail::SetCommand(key, value, expiry);
  // NX goes after any expiry option, for example SET k v EX 5 NX; the server takes these options
  // in either order.
  cmd.Arg("NX");
  auto r = co_await Do(ctx, cmd);
  if (!r.ok()) co_return r.error();
  // With NX the server answers nil when the key already exists. This test must come before
  // ToStatus, which treats nil as an unexpected reply and would turn a plain "not written" into an
  // error.
  if (r->IsNil()) co_return false;
  if (auto err = ToStatus(*r)) co_return err;
  co_return true;
}

asio::awaitable<Result<std::int64_t>> Cmdable::Del(const Context& ctx,
                                                   const std::vector<std::string>& keys) {
  // The server rejects DEL without keys, so an empty list is answered here with 0.
  if (keys.empty()) co_return std::int64_t{0};
  auto r = co_await Do(ctx, WithKeys("DEL", keys));
  if (!r.ok()) co_return r.error();
  co_return ToInt(*r);
}

asio::awaitable<Result<std::int64_t>> Cmdable::Exists(const Context& ctx,
                                                      const std::vector<std::string>& keys) {
  // An empty list is answered locally, as in Del. The server counts a key once per mention, so {a,
  // a} gives 2 when a exists.
  if (keys.empty()) co_return std::int64_t{0};
  auto r = co_await Do(ctx, WithKeys("EXISTS", keys));
  if (!r.ok()) co_return r.error();
  co_return ToInt(*r);
}

// The server treats a missing key as 0, so the first call returns 1. A stored value that isn't an
// integer makes the server answer with an error, which arrives through Do.
asio::awaitable<Result<std::int64_t>> Cmdable::Incr(const Context& ctx, std::string_view key) {
  auto r = co_await Do(ctx, Command{"INCR", key});
  if (!r.ok()) co_return r.error();
  co_return ToInt(*r);
}

asio::awaitable<Result<bool>> Cmdable::Expire(const Context& ctx, std::string_view key, Nanos ttl) {
  auto r = co_await Do(ctx, detail::ExpireCommand(key, ttl));
  if (!r.ok()) co_return r.error();
  auto n = ToInt(*r);
  if (!n.ok()) co_return n.error();
  // The server answers 0 when the key is missing, so that case is false rather than an error.
  co_return *n == 1;
}

asio::awaitable<Result<Nanos>> Cmdable::TTL(const Context& ctx, std::string_view key) {
  auto r = co_await Do(ctx, Command{"PTTL", key});
  if (!r.ok()) co_return r.error();
  auto ms = ToInt(*r);
  if (!ms.ok()) co_return ms.error();
  // The negative codes must be tested before the conversion: -2 is a missing key, -1 a key without
  // expiry. Scaled as milliseconds, -1 would become -1000000ns instead of -1ns. A normal answer of
  // 1500 becomes 1.5s.
  if (*ms == -2) co_return ErrNil;
  if (*ms == -1) co_return Nanos(-1);
  co_return Nanos(std::chrono::milliseconds(*ms));
}

asio::awaitable<Result<std::vector<std::string>>> Cmdable::Keys(const Context& ctx,
                                                                std::string_view pattern) {
  auto r = co_await Do(ctx, Command{"KEYS", pattern});
  if (!r.ok()) co_return r.error();
  co_return ToStrings(*r);
}

asio::awaitable<Result<ScanPage>> Cmdable::Scan(const Context& ctx, std::uint64_t cursor,
                                                std::string_view match, std::int64_t count) {
  // The string made from the cursor dies at the end of this statement, which is fine because the
  // Command constructor copies the bytes into its own buffer.
  Command c{"SCAN", std::to_string(cursor)};
  // An empty pattern or a count of zero or less leaves the option out, so the server walks all
  // keys or uses its own page size.
  if (!match.empty()) c.Arg("MATCH").Arg(match);
  if (count > 0) c.Arg("COUNT").Arg(count);
  auto r = co_await Do(ctx, c);
  if (!r.ok()) co_return r.error();
  const auto& e = r->Elements();
  if (!r->IsArray() || e.size() != 2 || !e[1].IsArray()) {
    co_return NewError("redis: unexpected reply to SCAN: " + r->Debug());
  }
  // The server sends the cursor as text, so this relies on ToInt parsing bulk strings as well as
  // integers.
  auto next = ToInt(e[0]);
  if (!next.ok()) co_return next.error();
  auto keys = ToStrings(e[1]);
  if (!keys.ok()) co_return keys.error();
  co_return ScanPage{std::move(*keys), static_cast<std::uint64_t>(*next)};
}

asio::awaitable<Result<std::vector<std::string>>> Cmdable::ScanAll(const Context& ctx,
                                                                   std::string_view match,
                                                                   std::int64_t count) {
  // SCAN may return a key more than once while the table is resized; keep the first sighting.
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::uint64_t cursor = 0;
  // Cursor 0 both starts the walk and marks its end, hence the test at the bottom. A page may be
  // empty while its cursor isn't 0, so the number of keys must not end the loop.
  do {
    auto page = co_await Scan(ctx, cursor, match, count);
    // A failure on a later page drops the keys gathered so far; the caller gets the error alone.
    if (!page.ok()) co_return page.error();
    for (auto& k : page->Keys) {
      // The set stores its own copy of k, so k can be moved into the result afterwards. Order of
      // first appearance is kept.
      if (seen.insert(k).second) out.push_back(std::move(k));
    }
    cursor = page->Cursor;
  } while (cursor != 0);
  co_return out;
}

// The script's result is handed back undecoded, since its type depends on the script; a nil result
// stays a nil Reply.
asio::awaitable<Result<Reply>> Cmdable::Eval(const Context& ctx, std::string_view script,
                                             const std::vector<std::string>& keys,
                                             const std::vector<std::string>& args) {
  co_return co_await Do(ctx, WithKeysAndArgs("EVAL", script, keys, args));
}

// If the server doesn't hold the digest, its NOSCRIPT error comes back as the error of Do.
asio::awaitable<Result<Reply>> Cmdable::EvalSha(const Context& ctx, std::string_view sha1,
                                                const std::vector<std::string>& keys,
                                                const std::vector<std::string>& args) {
  co_return co_await Do(ctx, WithKeysAndArgs("EVALSHA", sha1, keys, args));
}

asio::awaitable<Result<std::string>> Cmdable::ScriptLoad(const Context& ctx,
                                                         std::string_view script) {
  auto r = co_await Do(ctx, Command{"SCRIPT", "LOAD", script});
  if (!r.ok()) co_return r.error();
  co_return ToString(*r);
}

asio::awaitable<Result<std::string>> Cmdable::XAdd(const Context& ctx, const XAddArgs& args) {
  auto r = co_await Do(ctx, detail::XAddCommand(args));
  if (!r.ok()) co_return r.error();
  co_return ToString(*r);
}

// The server reports 0 for a missing stream, so 0 doesn't prove that the stream exists.
asio::awaitable<Result<std::int64_t>> Cmdable::XLen(const Context& ctx, std::string_view stream) {
  auto r = co_await Do(ctx, Command{"XLEN", stream});
  if (!r.ok()) co_return r.error();
  co_return ToInt(*r);
}

asio::awaitable<Result<XStreamInfo>> Cmdable::XInfoStream(const Context& ctx,
                                                          std::string_view stream) {
  auto r = co_await Do(ctx, Command{"XINFO", "STREAM", stream});
  if (!r.ok()) co_return r.error();
  co_return ParseXInfoStream(*r);
}

asio::awaitable<Result<std::vector<XInfoGroup>>> Cmdable::XInfoGroups(const Context& ctx,
                                                                      std::string_view stream) {
  auto r = co_await Do(ctx, Command{"XINFO", "GROUPS", stream});
  if (!r.ok()) co_return r.error();
  co_return ParseXInfoGroups(*r);
}

asio::awaitable<Error> Cmdable::XGroupCreate(const Context& ctx, std::string_view stream,
                                             std::string_view group, std::string_view start,
                                             bool mkstream) {
  Command c{"XGROUP", "CREATE", stream, group, start};
  // Without MKSTREAM the server refuses to create a group on a missing stream. A group that
  // already exists is an error in both cases.
  if (mkstream) c.Arg("MKSTREAM");
  auto r = co_await Do(ctx, c);
  if (!r.ok()) co_return r.error();
  co_return ToStatus(*r);
}

asio::awaitable<Result<std::vector<XStream>>> Cmdable::XReadGroup(const Context& ctx,
                                                                  const XReadGroupArgs& args) {
  auto cmd = detail::XReadGroupCommand(args);
  // The presence of Block decides the path, not its value: a Block of zero still goes to
  // DoBlocking, where it means no time limit.
  auto r = args.Block ? co_await DoBlocking(ctx, cmd, *args.Block) : co_await Do(ctx, cmd);
  if (!r.ok()) co_return r.error();
  // Nil means that no entries were delivered, so it becomes ErrNil before the stream parser sees
  // it.
  if (r->IsNil()) co_return ErrNil;
  co_return ParseXStreams(*r);
}

asio::awaitable<Result<std::vector<XPendingEntry>>> Cmdable::XPendingExt(
    const Context& ctx, const XPendingExtArgs& args) {
  auto r = co_await Do(ctx, detail::XPendingExtCommand(args));
  if (!r.ok()) co_return r.error();
  co_return ParseXPendingExt(*r);
}

// The server skips entries idle for less than MinIdle, so the result can be shorter than the list
// of IDs asked for.
asio::awaitable<Result<std::vector<XMessage>>> Cmdable::XClaim(const Context& ctx,
                                                               const XClaimArgs& args) {
  auto r = co_await Do(ctx, detail::XClaimCommand(args));
  if (!r.ok()) co_return r.error();
  co_return ParseXMessages(*r);
}

// IDs that aren't pending in the group aren't counted, so the result can be lower than ids.size().
asio::awaitable<Result<std::int64_t>> Cmdable::XAck(const Context& ctx, std::string_view stream,
                                                    std::string_view group,
                                                    const std::vector<std::string>& ids) {
  Command c{"XACK", stream, group};
  for (const auto& id : ids) c.Arg(id);
  auto r = co_await Do(ctx, c);
  if (!r.ok()) co_return r.error();
  co_return ToInt(*r);
}

}  // namespace quorvex::common::redis
