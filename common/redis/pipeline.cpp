/*
 * Collects commands as one encoded byte string and later serves their replies by index. Queuing
 * appends to encoded_ and count_; the client then records the outcome through SetResults or
 * FailAll, which Str and Int read. Results must be recorded before they are read.
 */
#include "common/redis/pipeline.hpp"

#include "common/redis/command_builders.hpp"
#include "common/redis/errors.hpp"

namespace quorvex::common::redis {

std::size_t Pipeline::Queue(const Command& cmd) {
  cmd.AppendTo(encoded_);
  // Returns the count before the increment, so the first command has index 0.
  return count_++;
}

std::size_t Pipeline::Get(std::string_view key) {
  return Queue(Command{"GET", key});
}

std::size_t Pipeline::Set(std::string_view key, std::string_view value, Nanos expiry) {
  return Queue(detail::SetCommand(key, value, expiry));
}

std::size_t Pipeline::Del(const std::vector<std::string>& keys) {
  Command c{"DEL"};
  for (const auto& k : keys) c.Arg(k);
  return Queue(c);
}

std::size_t Pipeline::Incr(std::string_view key) {
  return Queue(Command{"INCR", key});
}

std::size_t Pipeline::Expire(std::string_view key, Nanos ttl) {
  return Queue(detail::ExpireCommand(key, ttl));
}

std::size_t Pipeline::XAdd(const XAddArgs& args) {
  return Queue(detail::XAddCommand(args));
}

Result<std::string> Pipeline::Str(std::size_t i) const {
  // Throws std::out_of_range when no result is recorded for i.
  if (auto err = Err(i)) return err;
  return detail::ToString(ReplyAt(i));
}

Result<std::int64_t> Pipeline::Int(std::size_t i) const {
  if (auto err = Err(i)) return err;
  return detail::ToInt(ReplyAt(i));
}

void Pipeline::Clear() {
  count_ = 0;
  encoded_.clear();
  replies_.clear();
  errors_.clear();
}

void Pipeline::SetResults(std::vector<Reply> replies, std::vector<Error> errors) {
  replies_ = std::move(replies);
  errors_ = std::move(errors);
}

void Pipeline::FailAll(const Error& err) {
  // Fills both vectors to count_, so each index stays readable after a failed round trip.
  replies_.assign(count_, Reply());
  errors_.assign(count_, err);
}

}  // namespace quorvex::common::redis
