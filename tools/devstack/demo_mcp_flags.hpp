// The command lines of quorvex-demo-mcp and quorvex-execd: "--name value", "--name=value",
// switches ("--sse"), and -h/--help for the usage.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/utils/duration.hpp"

namespace quorvex::devstack {

class FlagSet {
 public:
  FlagSet(std::string program, std::string summary);

  void String(std::string name, std::string* target, std::string help);
  void Int(std::string name, std::int64_t* target, std::string help);
  void Duration(std::string name, common::Nanos* target, std::string help);
  // A switch: present means true.
  void Bool(std::string name, bool* target, std::string help);

  // Reads `args` (without the program name). When the program should not go on (help asked for,
  // or a bad command line, reported on `err` with the usage), returns its exit status: 0 or 2.
  std::optional<int> Parse(const std::vector<std::string>& args, std::ostream& err);
  void Usage(std::ostream& out) const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    bool is_switch = false;
    std::string shown_default;
    std::function<bool(const std::string&)> set;
  };
  Flag* Find(const std::string& name);

  std::string program_;
  std::string summary_;
  std::vector<Flag> flags_;
};

}  // namespace quorvex::devstack
