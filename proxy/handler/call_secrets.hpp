// The caller's secrets for a server as a call needs them: a read of `upstream::UserSecrets` whose
// failures become the call's answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "common/errors/error.hpp"
#include "common/logger/logger.hpp"
#include "proxy/handler/mcp_answers.hpp"
#include "proxy/service/upstream/user_secrets.hpp"

namespace quorvex::proxy::handler {

// A failure the client is told as an answer comes as `answer`, one that fails the request as
// `failure`.
struct CallSecrets {
  std::optional<service::upstream::ServerSecrets> secrets;
  std::optional<Message> answer;
  common::Error failure;
};

// The secrets of `serverID`, read by `caller`: a missing template and a failed read of the values
// are logged and answered as internal errors of `req`; a failed login fails the request (logged
// by a caller that logs its login).
boost::asio::awaitable<CallSecrets> SecretsForCall(const common::logger::Logger& logger,
                                                   const Request& req, const std::string& serverID,
                                                   service::upstream::UserSecrets::Caller& caller);

}  // namespace quorvex::proxy::handler
