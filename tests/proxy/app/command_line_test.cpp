/*
 * Table-driven checks of the command-line parser: accepted option forms, rejected input and help.
 * Each case parses into a fresh error stream and compares the outcome, which is either options or
 * an exit status with text on that stream.
 */
#include "proxy/app/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

namespace quorvex::proxy::app {
namespace {

// One and two dashes are equal, and a value may follow '=' or be the next argument. Parsing ends
// at the first positional argument or "--", so a later -config is ignored and the default path
// stays. A repeated option keeps its last value, and "-config=" sets an empty path instead of the
// default.
TEST(CommandLine, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::optional<std::string> check = std::nullopt;
  } cases[] = {
      {{}, "config/proxy.yaml"},
      {{"-config", "a.yaml"}, "a.yaml"},
      {{"-config=b.yaml"}, "b.yaml"},
      {{"--config", "c.yaml"}, "c.yaml"},
      {{"--config=d.yaml"}, "d.yaml"},
      {{"-config="}, ""},
      {{"positional", "-config", "x"}, "config/proxy.yaml"},
      {{"--", "-config", "x"}, "config/proxy.yaml"},
      {{"-config", "e.yaml", "-config", "f.yaml"}, "f.yaml"},
      {{"-check-config", "/etc/quorvex/proxy.yaml"},
       "config/proxy.yaml",
       "/etc/quorvex/proxy.yaml"},
      {{"--check-config=g.yaml", "-config", "h.yaml"}, "h.yaml", "g.yaml"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto out = ParseCommandLine(c.args, "quorvex-proxy", err);
    // Must be an ASSERT, since the next lines dereference Options.
    ASSERT_TRUE(out.Options) << err.str();
    EXPECT_EQ(out.Options->ConfigPath, c.path);
    EXPECT_EQ(out.Options->CheckConfigPath, c.check);
    EXPECT_EQ(err.str(), "");
  }
}

// The message comes first, then the full usage text, compared exactly: a changed option
// description or default breaks this test. "-=x" is a syntax error because the name before '=' is
// empty.
TEST(CommandLine, BadCommandLinesPrintUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-check-config"}, "flag needs an argument: -check-config"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    auto out = ParseCommandLine(c.args, "quorvex-proxy", err);
    EXPECT_FALSE(out.Options);
    EXPECT_EQ(out.ExitStatus, 2);
    EXPECT_EQ(err.str(), c.message +
                             "\nUsage of quorvex-proxy:\n"
                             "  -check-config string\n"
                             "    \tCheck the configuration file with the environment, then exit\n"
                             "  -config string\n    \tPath to "
                             "configuration file (default \"config/proxy.yaml\")\n");
  }
}

// Help yields no options either, so callers tell it from an error by the exit status, 0 against 2.
TEST(CommandLine, HelpPrintsUsageAndExitsZero) {
  for (const char* h : {"-h", "-help", "--help"}) {
    std::ostringstream err;
    auto out = ParseCommandLine({h}, "p", err);
    EXPECT_FALSE(out.Options);
    EXPECT_EQ(out.ExitStatus, 0);
    EXPECT_NE(err.str().find("Path to configuration file"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvex::proxy::app
