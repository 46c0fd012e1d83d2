/*
 * Encodes a Redis command while its arguments arrive. Arg appends each one to a shared buffer as a
 * length-prefixed string and raises the count, so "GET" becomes "$3\r\nGET\r\n" and binary data
 * needs no escaping. AppendTo writes the array header in front, since the final count is known
 * only then.
 */
#include "common/redis/command.hpp"

#include <cctype>

namespace quorvex::common::redis {

Command::Command(std::initializer_list<std::string_view> args) {
  for (auto a : args) Arg(a);
}

Command::Command(const std::vector<std::string>& args) {
  for (const auto& a : args) Arg(a);
}

Command& Command::Arg(std::string_view a) {
  // A command and its keys fit in one allocation rather than a growth per argument.
  if (argc_ == 0) args_.reserve(a.size() + 120);
  // 24 characters hold any 64-bit number, at most 20 with its sign, so the conversion result needs
  // no check.
  char len[24];
  auto [end, ec] = std::to_chars(len, len + sizeof(len), a.size());
  (void)ec;
  args_ += '$';
  args_.append(len, end);
  args_ += "\r\n";
  args_.append(a);
  args_ += "\r\n";
  ++argc_;
  return *this;
}

Command& Command::Arg(std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  (void)ec;
  return Arg(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

void Command::AppendTo(std::string& out) const {
  char n[24];
  auto [end, ec] = std::to_chars(n, n + sizeof(n), argc_);
  (void)ec;
  out += '*';
  out.append(n, end);
  out += "\r\n";
  out += args_;
}

std::string Command::Encoded() const {
  std::string out;
  out.reserve(args_.size() + 16);
  AppendTo(out);
  return out;
}

std::string Command::Name() const {
  // args_ begins with "$<len>\r\n<name>\r\n".
  auto start = args_.find("\r\n");
  // Without any argument there is no line break to find, and the name is empty.
  if (start == std::string::npos) return {};
  start += 2;
  auto stop = args_.find("\r\n", start);
  std::string name = args_.substr(start, stop - start);
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace quorvex::common::redis
