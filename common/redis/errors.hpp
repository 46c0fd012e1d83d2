// Errors of the Redis client.
//
// Redis's own error replies come back as `ServerError` whose text is exactly what the server sent
// ("ERR no such key", "BUSYGROUP Consumer Group name already exists", "NOGROUP No such key ..."),
// so that callers can match on substrings. Transport failures are `NetworkError`s.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.hpp"

namespace quorvex::common::redis {

// "redis: nil": the key (or the blocking read's answer) is absent.
extern const Error ErrNil;
// "redis: transaction failed": a watched key changed before EXEC; retry the transaction.
extern const Error ErrTxFailed;
// "redis: client is closed"
extern const Error ErrClosed;
// "redis: connection pool timeout": no connection became free in time.
extern const Error ErrPoolTimeout;

// An error reply of the server.
class ServerError : public ErrorNode {
 public:
  explicit ServerError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  // The first word of the text: "ERR", "WRONGTYPE", "BUSYGROUP", "NOGROUP", "NOSCRIPT", ...
  std::string_view Prefix() const;

 private:
  std::string text_;
};

// A failure to reach the server or to keep talking to it (dial, read, write, timeouts).
class NetworkError : public TextError {
 public:
  NetworkError(std::string text, bool timeout) : TextError(std::move(text)), timeout_(timeout) {}
  bool Timeout() const { return timeout_; }

 private:
  bool timeout_;
};

Error NewServerError(std::string text);
// The server refused a write because it is a replica ("READONLY ..."): nothing was executed.
bool IsReadOnly(const Error& err);
Error NewNetworkError(std::string text, bool timeout = false);

}  // namespace quorvex::common::redis
