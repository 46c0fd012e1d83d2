/*
 * Reads the arguments from left to right in one pass and answers with either the filled options or
 * an exit status. Each option is reduced to a name and an optional value, and one that cannot be
 * used ends the parse at once, so nothing set before it is returned.
 */
#include "proxy/app/command_line.hpp"

namespace quorvex::proxy::app {
namespace {

void PrintUsage(const std::string& program, std::ostream& err) {
  err << "Usage of " << program << ":\n"
      << "  -check-config string\n"
      << "    \tCheck the configuration file with the environment, then exit\n"
      << "  -config string\n"
      << "    \tPath to configuration file (default \"" << kDefaultConfigPath << "\")\n";
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& program,
                              std::ostream& err) {
  CommandLine cl;
  auto fail = [&](const std::string& message) {
    err << message << "\n";
    PrintUsage(program, err);
    return ParseOutcome{std::nullopt, 2};
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Option parsing stops at the first argument that is not an option.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) break;  // "--" ends the options
      name = name.substr(1);
    }
    // Catches a third dash and a missing name, as in "---config", "-=x" or "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      // Only the first "=" splits, so "-config=a=b" gives "a=b" and "-config=" an empty path.
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") {
      PrintUsage(program, err);
      return ParseOutcome{std::nullopt, 0};
    }
    if (name != "config" && name != "check-config") {
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-config -h" makes "-h" the path.
      value = args[++i];
    }
    (name == "config" ? cl.ConfigPath : cl.CheckConfigPath.emplace()) = *value;
  }
  return ParseOutcome{cl, 0};
}

}  // namespace quorvex::proxy::app
