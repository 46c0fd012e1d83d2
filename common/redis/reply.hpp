// One Redis reply: a small tree of nil, status, error, integer, bulk string and array nodes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.hpp"

struct redisReader;

namespace quorvex::common::redis {

class Reply {
 public:
  enum class Type : std::uint8_t { Nil, Status, Error, Integer, Bulk, Array };

  Reply() = default;
  static Reply Nil() { return Reply(); }
  static Reply Status(std::string s) { return Reply(Type::Status, std::move(s)); }
  static Reply ErrorReply(std::string s) { return Reply(Type::Error, std::move(s)); }
  static Reply Bulk(std::string s) { return Reply(Type::Bulk, std::move(s)); }
  static Reply Integer(long long v);
  static Reply Array(std::vector<Reply> elements);

  Type type() const { return type_; }
  bool IsNil() const { return type_ == Type::Nil; }
  bool IsStatus() const { return type_ == Type::Status; }
  bool IsError() const { return type_ == Type::Error; }
  bool IsInteger() const { return type_ == Type::Integer; }
  bool IsBulk() const { return type_ == Type::Bulk; }
  bool IsArray() const { return type_ == Type::Array; }

  // Text of a status, error or bulk node (empty for the others).
  const std::string& Str() const { return str_; }
  std::string& Str() { return str_; }
  long long Int() const { return integer_; }
  const std::vector<Reply>& Elements() const { return elements_; }
  std::vector<Reply>& Elements() { return elements_; }

  // A `ServerError` for an error node; success for every other node.
  common::Error Err() const;

  // Readable form for logs and test failures: "OK", "(nil)", "(integer) 3", "[a, b]".
  std::string Debug() const;

  friend bool operator==(const Reply&, const Reply&) = default;

 private:
  friend struct ReplyBuilder;
  Reply(Type t, std::string s) : type_(t), str_(std::move(s)) {}

  Type type_ = Type::Nil;
  long long integer_ = 0;
  std::string str_;
  std::vector<Reply> elements_;
};

// The first error node among `replies`, as a `ServerError`; success when there is none.
common::Error FirstError(const std::vector<Reply>& replies);

// Incremental parser of the server's byte stream (RESP2), built on hiredis's reader.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  void Feed(const char* data, std::size_t len);
  // Ok(true) with `out` filled when a whole reply is available, Ok(false) when more bytes are
  // needed, an error when the stream is not valid RESP.
  Result<bool> Next(Reply& out);

 private:
  redisReader* reader_;
};

}  // namespace quorvex::common::redis
