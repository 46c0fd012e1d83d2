// Arguments and answers of the stream commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.hpp"
#include "common/redis/reply.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::redis {

using FieldValues = std::vector<std::pair<std::string, std::string>>;

// One stream entry: its ID and its field/value pairs in stored order.
struct XMessage {
  std::string ID;
  FieldValues Values;

  // The value of `field`, or null.
  const std::string* Field(std::string_view field) const;
};

// The entries read from one stream.
struct XStream {
  std::string Stream;
  std::vector<XMessage> Messages;
};

struct XAddArgs {
  std::string Stream;
  // Length cap: 0 means no trimming; otherwise "MAXLEN = n" (exact) or "MAXLEN ~ n" with Approx.
  std::int64_t MaxLen = 0;
  bool Approx = false;
  std::string ID = "*";
  FieldValues Values;
};

struct XReadGroupArgs {
  std::string Group;
  std::string Consumer;
  std::vector<std::string> Streams;
  // One ID per stream; empty means ">" (new entries only) for every stream.
  std::vector<std::string> IDs;
  std::int64_t Count = 0;  // 0: no COUNT
  // BLOCK in milliseconds; nullopt: do not block; zero: block without limit.
  std::optional<Nanos> Block;
  bool NoAck = false;
};

// XPENDING in its extended form.
struct XPendingExtArgs {
  std::string Stream;
  std::string Group;
  std::string Start = "-";
  std::string End = "+";
  std::int64_t Count = 10;
  std::string Consumer;          // empty: every consumer of the group
  std::optional<Nanos> MinIdle;  // IDLE filter
};

struct XPendingEntry {
  std::string ID;
  std::string Consumer;
  Nanos Idle{0};
  std::int64_t RetryCount = 0;
};

struct XClaimArgs {
  std::string Stream;
  std::string Group;
  std::string Consumer;
  Nanos MinIdle{0};
  std::vector<std::string> Messages;
};

struct XStreamInfo {
  std::int64_t Length = 0;
  std::int64_t RadixTreeKeys = 0;
  std::int64_t RadixTreeNodes = 0;
  std::int64_t Groups = 0;
  std::string LastGeneratedID;
  std::optional<XMessage> FirstEntry;
  std::optional<XMessage> LastEntry;
};

struct XInfoGroup {
  std::string Name;
  std::int64_t Consumers = 0;
  std::int64_t Pending = 0;
  std::string LastDeliveredID;
  // Entries not yet delivered to the group; absent when the server cannot tell (before Redis 7,
  // or after entries were deleted from the stream).
  std::optional<std::int64_t> Lag;
};

// Decoders of the server's answers (exposed for the pipeline helpers and for tests).
Result<XMessage> ParseXMessage(const Reply& r);
Result<std::vector<XMessage>> ParseXMessages(const Reply& r);
Result<std::vector<XStream>> ParseXStreams(const Reply& r);
Result<XStreamInfo> ParseXInfoStream(const Reply& r);
Result<std::vector<XInfoGroup>> ParseXInfoGroups(const Reply& r);
Result<std::vector<XPendingEntry>> ParseXPendingExt(const Reply& r);

}  // namespace quorvex::common::redis
