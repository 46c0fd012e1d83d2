// Per-message sampling of log entries.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/logger/logger.hpp"

namespace quorvex::common::logger {

// Counts entries per level and message within a tick interval that starts with the first entry
// of a message: the first `initial` pass, then every `thereafter`-th (none when it is 0), the
// rest are dropped. A tick of zero or less never drops anything.
//
// Counts are kept exactly, per distinct message, under a lock; windows that have ended are
// purged when a level's table grows large, so messages with variable text cannot make the table
// grow without bound.
class Sampler {
 public:
  Sampler(int initial, int thereafter, Nanos tick);

  // True when the entry passes.
  bool Allow(Level level, std::string_view message, SystemTime time);

  int initial() const { return initial_; }
  int thereafter() const { return thereafter_; }
  Nanos tick() const { return tick_; }

 private:
  struct Window {
    SystemTime ends;
    std::int64_t count = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, Window, Hash, std::equal_to<>>;

  const int initial_;
  const int thereafter_;
  const Nanos tick_;
  std::mutex mu_;
  std::array<Table, 7> tables_;  // one per level, debug first
};

}  // namespace quorvex::common::logger
