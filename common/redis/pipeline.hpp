// Several commands sent in one round trip, optionally as one MULTI/EXEC transaction.
//
//   Pipeline p = Pipeline::Tx();
//   p.Set("a", "1");
//   auto i = p.Get("b");
//   if (auto err = co_await client->Exec(ctx, p)) ...;   // first failure, as go-style clients do
//   auto b = p.Str(i);                                   // per-command result
//
// The pipeline keeps the per-command replies after `Exec`; it is reusable after `Clear`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.hpp"
#include "common/redis/command.hpp"
#include "common/redis/reply.hpp"
#include "common/redis/stream_types.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::common::redis {

class Pipeline {
 public:
  explicit Pipeline(bool transactional = false) : tx_(transactional) {}
  // A pipeline that runs as one MULTI/EXEC transaction.
  static Pipeline Tx() { return Pipeline(true); }

  bool Transactional() const { return tx_; }
  std::size_t Size() const { return count_; }
  bool Empty() const { return count_ == 0; }

  // Each queuing call returns the index of the command's result.
  std::size_t Queue(const Command& cmd);
  std::size_t Do(const Command& cmd) { return Queue(cmd); }
  std::size_t Get(std::string_view key);
  // `expiry` of zero (or less) stores the key without expiry.
  std::size_t Set(std::string_view key, std::string_view value, Nanos expiry = Nanos{0});
  std::size_t Del(const std::vector<std::string>& keys);
  std::size_t Incr(std::string_view key);
  std::size_t Expire(std::string_view key, Nanos ttl);
  std::size_t XAdd(const XAddArgs& args);

  // Results, valid after `Exec`: the reply and the error of command `i` (the server's error reply,
  // or the failure of the whole round trip).
  const Reply& ReplyAt(std::size_t i) const { return replies_.at(i); }
  Error Err(std::size_t i) const { return errors_.at(i); }
  // A bulk or status answer; ErrNil for nil.
  Result<std::string> Str(std::size_t i) const;
  Result<std::int64_t> Int(std::size_t i) const;

  // Forgets the queued commands and the results.
  void Clear();

  // Used by the client: the encoded commands and the recording of results.
  const std::string& Encoded() const { return encoded_; }
  void SetResults(std::vector<Reply> replies, std::vector<Error> errors);
  void FailAll(const Error& err);

 private:
  bool tx_;
  std::size_t count_ = 0;
  std::string encoded_;
  std::vector<Reply> replies_;
  std::vector<Error> errors_;
};

}  // namespace quorvex::common::redis
