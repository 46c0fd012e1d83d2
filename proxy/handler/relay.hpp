// What passes between the client and an upstream besides a call and its answer: the
// notifications and requests an upstream sends on a call's event stream, relayed to the client;
// the client's answers to those requests and its cancellations, sent upstream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/http/client.hpp"
#include "common/logger/logger.hpp"
#include "proxy/handler/mcp_answers.hpp"
#include "proxy/handler/sse.hpp"
#include "proxy/model/server.hpp"
#include "proxy/model/session.hpp"
#include "proxy/service/registry/cache.hpp"
#include "proxy/service/upstream/upstream_sessions.hpp"
#include "proxy/service/upstream/user_secrets.hpp"

namespace quorvex::proxy::handler {

// The most notifications an upstream may send before its answer when the client takes no event
// stream (they are skipped then): beyond it the call fails rather than keep a core busy.
inline constexpr std::size_t kMaxSkippedNotifications = 1000;

// Whether a POSTed message is the client's answer to a request of the server's: a response (no
// method, an id, and a result or an error).
bool IsClientAnswer(const Request& req);

class CallRelay {
 public:
  CallRelay(common::logger::Logger logger, std::shared_ptr<service::CacheManager> cache,
            std::shared_ptr<service::upstream::UpstreamSessions> upstream,
            std::shared_ptr<service::upstream::UserSecrets> secrets);

  // An upstream answer that is an event stream, relayed: notifications and the upstream's
  // requests (the latter under ids of the proxy's, the platform choice of an elicitation narrowed
  // to the `configuredAdapters` the user prefers) go to the client's event stream as they come,
  // when the client takes one (`client`, the POST's answer); the call's answer is returned. Without
  // an event stream the notifications are skipped and the requests answered upstream with an error.
  boost::asio::awaitable<common::Result<Message>> RelayCallStream(
      const common::Context& ctx, const Request& req, const model::ServerStartedEvent& server,
      std::unique_ptr<common::http::StreamedResponse> resp,
      std::shared_ptr<service::upstream::UpstreamSession> upstreamSession,
      const model::Session& session, const service::upstream::UpstreamTarget& target,
      const std::vector<std::string>& configuredAdapters, ClientStream* client);

  // The client's answer (`IsClientAnswer`) to a request an upstream sent it: sent to the upstream
  // session that asked, under the upstream's own id, with nothing of the client's message but
  // the answer. `found` is false when no such request waits in the session (never asked,
  // answered already, expired); then nothing is sent.
  struct AnswerOutcome {
    bool found = false;
    common::Result<Message> message = Message();
  };
  boost::asio::awaitable<AnswerOutcome> AnswerQuestion(const common::Context& ctx,
                                                       const Request& req,
                                                       const model::Session& session);
  // The client's `notifications/cancelled`: passed to the upstream session of the call it names
  // when that call is in flight. False when it is not.
  boost::asio::awaitable<bool> CancelCall(const common::Context& ctx, const Request& req,
                                          const model::Session& session);

 private:
  common::logger::Logger logger_;
  std::shared_ptr<service::CacheManager> cache_;
  std::shared_ptr<service::upstream::UpstreamSessions> upstream_;
  std::shared_ptr<service::upstream::UserSecrets> secrets_;
};

}  // namespace quorvex::proxy::handler
