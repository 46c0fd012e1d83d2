/*
 * Maps log levels to their lower-case names and back. Parsing compares against the names LevelName
 * returns, so both directions share one spelling.
 */
#include <cctype>

#include "common/logger/logger.hpp"

namespace quorvex::common::logger {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
  }
  // Reached only by a value outside the enumerators.
  return "info";
}

std::optional<Level> ParseLevel(std::string_view name) {
  // An empty name means the default level; an unknown one gives nullopt.
  if (name.empty()) return Level::Info;
  static constexpr Level kAll[] = {Level::Debug,  Level::Info,  Level::Warn, Level::Error,
                                   Level::DPanic, Level::Panic, Level::Fatal};
  for (Level level : kAll) {
    std::string_view candidate = LevelName(level);
    if (candidate.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      // Only the input is lowered: "WARN" matches, "warning" already failed on length. The cast
      // matters because tolower is undefined for negative values.
      same = std::tolower(static_cast<unsigned char>(name[i])) == candidate[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

}  // namespace quorvex::common::logger
