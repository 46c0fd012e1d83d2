// The command line: one option, `-config`, in the usual single-dash syntax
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
