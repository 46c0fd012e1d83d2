// The command line: `-config` and `-check-config`, in the usual single-dash syntax
// ("-config path", "-config=path"; two dashes are accepted too).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvex::proxy::app {

inline constexpr const char* kDefaultConfigPath = "config/proxy.yaml";

struct CommandLine {
  std::string ConfigPath = kDefaultConfigPath;
  // Set by `-check-config FILE`: check that file and exit instead of serving.
  std::optional<std::string> CheckConfigPath;
};

struct ParseOutcome {
  std::optional<CommandLine> Options;  // set when the process should go on
  int ExitStatus = 0;                  // when not: 0 after -h/-help, 2 after a bad command line
};

// Parses `args` (without the program name). Errors and the usage go to `err`; `program` names
// the program in the usage text.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& program,
                              std::ostream& err);

}  // namespace quorvex::proxy::app
