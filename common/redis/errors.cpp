/*
 * Defines the client's shared error values and builds and classifies server and network errors.
 */
#include "common/redis/errors.hpp"

#include <memory>

namespace quorvex::common::redis {

const Error ErrNil = NewError("redis: nil");
const Error ErrTxFailed = NewError("redis: transaction failed");
const Error ErrClosed = NewError("redis: client is closed");
const Error ErrPoolTimeout = NewError("redis: connection pool timeout");

std::string_view ServerError::Prefix() const {
  std::string_view t = text_;
  // Without a space, find gives npos and the whole text is the prefix. The view points into text_,
  // so it must not outlive the error.
  return t.substr(0, t.find(' '));
}

Error NewServerError(std::string text) {
  return Error(std::make_shared<ServerError>(std::move(text)));
}

bool IsReadOnly(const Error& err) {
  const auto* server = As<ServerError>(err);
  return server && server->Prefix() == "READONLY";
}

Error NewNetworkError(std::string text, bool timeout) {
  return Error(std::make_shared<NetworkError>(std::move(text), timeout));
}

}  // namespace quorvex::common::redis
