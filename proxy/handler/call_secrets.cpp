/*
 * Turns the outcome of one secrets read into a `CallSecrets` with a single member filled, chosen
 * by the kind of failure. The caller has to look at `failure` and `answer` before it uses
 * `secrets`, which is set only on success.
 */
#include "proxy/handler/call_secrets.hpp"

#include <fmt/format.h>

namespace quorvex::proxy::handler {

namespace logf = common::logger;
namespace upstream = service::upstream;
using common::protocol::ErrorResponse;

boost::asio::awaitable<CallSecrets> SecretsForCall(const logf::Logger& logger, const Request& req,
                                                   const std::string& serverID,
                                                   upstream::UserSecrets::Caller& caller) {
  CallSecrets out;
  auto read = co_await caller.ForServer(serverID);
  switch (read.Failed) {
    using enum upstream::SecretsFailure;
    case None:
      out.secrets = std::move(read.Secrets);
      break;
    // The client gets the same server id in the answer as the log does, under the id of its own
    // request.
    case NoTemplate:
      logger.Error("Secret template not found in cache for server requiring secrets",
                   {logf::String("server_id", serverID)});
      out.answer =
          ErrorResponse(req.ID, kInternalError,
                        fmt::format("template not found in cache for server {}", serverID));
      break;
    // Nothing is logged here and no answer is made: the error travels on as it is.
    case Login:
      out.failure = read.Err;
      break;
    case Read:
      logger.Error("Failed to get user secrets for server requiring secrets",
                   {logf::String("server_id", serverID), logf::Err(read.Err)});
      out.answer = ErrorResponse(req.ID, kInternalError,
                                 "failed to get user secrets, error" + read.Err.Message());
      break;
  }
  co_return out;
}

}  // namespace quorvex::proxy::handler
