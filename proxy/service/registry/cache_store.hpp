// The building blocks of the registry cache: its key names, the tolerant read of one cached
// value and the watched read-modify-write of one key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/json/json.hpp"
#include "common/logger/logger.hpp"
#include "common/redis/client.hpp"

namespace quorvex::proxy::service::detail {

namespace asio = boost::asio;

inline constexpr std::string_view kServerListKey = "proxy:servers:list";
inline constexpr std::string_view kServerKeyPrefix = "proxy:servers:";
inline constexpr std::string_view kToolListKey = "proxy:tools:list";
inline constexpr std::string_view kToolKeyPrefix = "proxy:tool:";
inline constexpr std::string_view kPromptListKey = "proxy:prompts:list";
inline constexpr std::string_view kResourceListKey = "proxy:resources:list";
inline constexpr std::string_view kResourceTemplateListKey = "proxy:resource_templates:list";
inline constexpr std::string_view kUserToolsPrefix = "proxy:user_tools:";
inline constexpr std::string_view kUserPromptsPrefix = "proxy:user_prompts:";
inline constexpr std::string_view kUserResourcesPrefix = "proxy:user_resources:";
inline constexpr std::string_view kUserResourceTemplatesPrefix = "proxy:user_resource_templates:";
inline constexpr std::string_view kTemplatePrefix = "proxy:templates:";
inline constexpr std::string_view kHealthFailurePrefix = "proxy:health_failure:";
inline constexpr std::string_view kUserPrefsPrefix = "proxy:user_server_prefs:";

// The version keys of the shared lists: every write of a list stores a fresh random version
// beside it in the same transaction, so that in-process copies of the list can be revalidated
// with one small read.
inline constexpr std::string_view kServerListVersionKey = "proxy:version:servers";
inline constexpr std::string_view kToolListVersionKey = "proxy:version:tools";
inline constexpr std::string_view kPromptListVersionKey = "proxy:version:prompts";
inline constexpr std::string_view kResourceListVersionKey = "proxy:version:resources";
inline constexpr std::string_view kResourceTemplateListVersionKey =
    "proxy:version:resource_templates";

// The version key of a shared list; empty for any other key.
std::string_view ListVersionKey(std::string_view listKey);

// Queues the write of `key`, and a fresh version beside it when `key` is a shared list. Every
// write of a shared list goes through here.
void WriteValue(common::redis::Pipeline& writes, std::string_view key, std::string_view text);
// `WriteValue` unless `current` already holds `text`: a new version makes every process fetch
// and decode the list again, for nothing when it did not change.
void WriteValueIfChanged(common::redis::Pipeline& writes, std::string_view key,
                         const common::Result<std::string>& current, std::string_view text);

inline std::string Key(std::string_view prefix, std::string_view id) {
  std::string k;
  k.reserve(prefix.size() + id.size());
  k.append(prefix).append(id);
  return k;
}

// Parses `text` and reads it into `out` with the record's `FromJson`.
template <class T>
common::Error DecodeJson(std::string_view text, T& out) {
  auto v = common::json::Parse(text);
  if (!v.ok()) return v.error();
  return FromJson(*v, out);
}

// How a reader reports what it found wrong: a Redis failure at `redisLevel`, unreadable JSON
// always as an error.
struct ReadLog {
  common::logger::Level redisLevel;
  std::string_view redisFailed;
  std::string_view decodeFailed;
};

// GET `key` and decode it. A missing key gives nullopt silently; another Redis error or
// unreadable JSON is logged (with `fields` and the error) and also gives nullopt.
template <class T>
asio::awaitable<std::optional<T>> ReadCached(common::redis::Client& redis,
                                             const common::logger::Logger& logger,
                                             const common::Context& ctx, const std::string& key,
                                             const ReadLog& log,
                                             std::vector<common::logger::Field> fields = {}) {
  auto raw = co_await redis.Get(ctx, key);
  if (!raw.ok()) {
    if (!common::Is(raw.error(), common::redis::ErrNil)) {
      fields.push_back(common::logger::Err(raw.error()));
      logger.Write(log.redisLevel, log.redisFailed, fields);
    }
    co_return std::nullopt;
  }
  T value{};
  if (auto err = DecodeJson(*raw, value)) {
    fields.push_back(common::logger::Err(err));
    logger.Write(common::logger::Level::Error, log.decodeFailed, fields);
    co_return std::nullopt;
  }
  co_return value;
}

// Plans the new value of a watched key from its current one (`ErrNil` when missing): queues
// the writes into `writes` (nothing queued: nothing is written) or returns an error that ends
// the update as it is.
using PlanFn = std::function<common::Error(const common::Result<std::string>& current,
                                           common::redis::Pipeline& writes)>;

// Turns a failure to write (EXEC, WATCH, or giving up after too many conflicts) into the
// operation's error.
using WrapFn = std::function<common::Error(const common::Error&)>;

// Read-modify-write of `key` as an optimistic transaction: WATCH, GET, `plan`, MULTI/EXEC.
// When another writer changed the key before EXEC the whole step runs again after a short,
// random pause, at most `kMaxUpdateAttempts` times. A key that cannot be watched at all is given
// to the plan as a failed read. The plan's own errors come back unchanged; write failures through
// `wrap` (unchanged when empty).
asio::awaitable<common::Error> UpdateKey(common::redis::Client& redis, const common::Context& ctx,
                                         const std::string& key, const PlanFn& plan,
                                         const WrapFn& wrap = {});

// `PlanFn` over several keys: their current values in the order of the keys.
using MultiPlanFn = std::function<common::Error(
    const std::vector<common::Result<std::string>>& current, common::redis::Pipeline& writes)>;

// `UpdateKey` over several keys: all are watched and read, and a change to any of them starts
// the step again. Used where a write is only right while another key says so.
asio::awaitable<common::Error> UpdateKeys(common::redis::Client& redis, const common::Context& ctx,
                                          const std::vector<std::string>& keys,
                                          const MultiPlanFn& plan, const WrapFn& wrap = {});

}  // namespace quorvex::proxy::service::detail
