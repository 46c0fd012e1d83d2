// A Redis command encoded for the wire (RESP arrays of bulk strings).
//
// The encoding is written straight into one buffer, so that queuing a command costs one append
// on the connection; hiredis's formatter would allocate a second copy for nothing.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::common::redis {

class Command {
 public:
  Command() = default;
  Command(std::initializer_list<std::string_view> args);
  Command(const std::vector<std::string>& args);  // NOLINT: implicit, a generic argument list

  // Arguments are appended in order; the first one is the command name.
  Command& Arg(std::string_view a);
  Command& Arg(std::int64_t v);

  std::size_t ArgCount() const { return argc_; }
  bool Empty() const { return argc_ == 0; }
  // The complete RESP encoding: "*<n>\r\n" followed by each argument.
  std::string Encoded() const;
  // Appends the complete encoding to `out`.
  void AppendTo(std::string& out) const;
  // The first argument, upper-cased ("GET", "XREADGROUP").
  std::string Name() const;

 private:
  std::string args_;  // the encoded arguments without the array header
  std::size_t argc_ = 0;
};

}  // namespace quorvex::common::redis
