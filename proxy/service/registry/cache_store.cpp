/*
 * Writes registry values to Redis and runs the watched read-modify-write that cached merges are
 * built on. WriteValue pairs a shared list with a fresh version by asking ListVersionKey for the
 * second key, and WriteValueIfChanged puts a comparison with the text just read in front of it.
 * UpdateKey is the one-key form of UpdateKeys, which holds the retry loop: watch, read, plan,
 * execute, and start over on a conflict. A plan may therefore run several times in one update and
 * must build its result afresh from the values it is given.
 */
#include "proxy/service/registry/cache_store.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include "common/runtime/io_pool.hpp"
#include "common/utils/backoff.hpp"
#include "proxy/service/registry/cache.hpp"

namespace quorvex::proxy::service {

const common::Error ErrCacheContention = common::NewError("too many concurrent updates");

namespace detail {

namespace {

// A random pause that grows with the attempt (up to 32 ms), so that writers that keep
// colliding spread out.
common::Nanos Backoff(int attempt) {
  using namespace std::chrono_literals;
  return common::Jitter(common::ExponentialBackoff(1ms, 2, attempt, 32ms), 1, 0);
}

// A random version: unlike a counter, it cannot come back to an earlier value after the key was
// lost (a Redis restarted without its data) and written again.
std::string NewVersion() {
  // One generator per thread, so drawing a number needs no lock. The loop below fills the string
  // from its last digit and keeps leading zeros, so the text has 16 digits for any value: 0x2a
  // becomes 000000000000002a.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t v = rng();
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kHex[v & 0xF];
  return out;
}

}  // namespace

std::string_view ListVersionKey(std::string_view listKey) {
  if (listKey == kServerListKey) return kServerListVersionKey;
  if (listKey == kToolListKey) return kToolListVersionKey;
  if (listKey == kPromptListKey) return kPromptListVersionKey;
  if (listKey == kResourceListKey) return kResourceListVersionKey;
  if (listKey == kResourceTemplateListKey) return kResourceTemplateListVersionKey;
  return {};
}

void WriteValue(common::redis::Pipeline& writes, std::string_view key, std::string_view text) {
  writes.Set(key, text);
  if (auto version = ListVersionKey(key); !version.empty()) writes.Set(version, NewVersion());
}

void WriteValueIfChanged(common::redis::Pipeline& writes, std::string_view key,
                         const common::Result<std::string>& current, std::string_view text) {
  // A failed read, which includes a missing key, does not count as equal and falls through to the
  // write.
  if (current.ok() && *current == text) return;
  WriteValue(writes, key, text);
}

asio::awaitable<common::Error> UpdateKey(common::redis::Client& redis, const common::Context& ctx,
                                         const std::string& key, const PlanFn& plan,
                                         const WrapFn& wrap) {
  co_return co_await UpdateKeys(
      redis, ctx, {key},
      [&](const std::vector<common::Result<std::string>>& current,
          common::redis::Pipeline& writes) { return plan(current.front(), writes); },
      wrap);
}

asio::awaitable<common::Error> UpdateKeys(common::redis::Client& redis, const common::Context& ctx,
                                          const std::vector<std::string>& keys,
                                          const MultiPlanFn& plan, const WrapFn& wrap) {
  auto wrapped = [&](const common::Error& err) { return wrap ? wrap(err) : err; };
  for (int attempt = 1;; ++attempt) {
    common::Error planErr;
    bool planned = false;
    common::Error err = co_await redis.Watch(
        ctx, keys, [&](common::redis::Tx& tx) -> asio::awaitable<common::Error> {
          // Set before the first read: once the watch stands, a later failure must not lead to the
          // extra call of the plan below.
          planned = true;
          std::vector<common::Result<std::string>> current;
          current.reserve(keys.size());
          for (const auto& key : keys) current.push_back(co_await tx.Get(ctx, key));
          auto writes = common::redis::Pipeline::Tx();
          // planErr lives outside the callback so that the plan's own error can be told from a
          // write failure and returned without wrap.
          if (auto e = plan(current, writes)) {
            planErr = e;
            co_return e;
          }
          co_return co_await tx.Exec(ctx, writes);
        });
    if (planErr) co_return planErr;
    if (err && !planned) {
      // The keys could not even be watched (no connection, client closed): the plan sees that
      // as failed reads and decides what the caller is told.
      auto unused = common::redis::Pipeline::Tx();
      const std::vector<common::Result<std::string>> failed(keys.size(),
                                                            common::Result<std::string>(err));
      // The writes queued in this call are never executed; a plan that returns no error still ends
      // in the watch error.
      if (auto e = plan(failed, unused)) co_return e;
      co_return wrapped(err);
    }
    // Success ends here too and skips wrap, which could otherwise turn an empty error into a real
    // one.
    if (!common::Is(err, common::redis::ErrTxFailed)) co_return err ? wrapped(err) : err;
    if (attempt == kMaxUpdateAttempts) {
      co_return wrapped(common::Errorf("{} of {}: gave up after {} attempts", ErrCacheContention,
                                       keys.front(), kMaxUpdateAttempts));
    }
    if (auto e = co_await common::runtime::SleepFor(ctx, Backoff(attempt))) co_return wrapped(e);
  }
}

}  // namespace detail
}  // namespace quorvex::proxy::service
