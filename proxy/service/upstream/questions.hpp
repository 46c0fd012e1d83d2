// Requests an upstream server sent to the client (questions: an elicitation, a sampling request,
// a roots listing, a ping, ...), kept in Redis until the client answers, so that the answer finds
// the upstream session that asked whichever proxy process it reaches.
//
// Each question gets an id of the proxy's, unique within the client session, under which the
// client sees it; the upstream gets the answer under its own id. One key per question,
// "session_question:<client session>:<proxy id>", with an expiry of its own; an answer takes the
// key away, so a question is answered once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/redis/client.hpp"
#include "common/utils/duration.hpp"

namespace quorvex::proxy::service::upstream {

inline constexpr std::string_view kQuestionKeyPrefix = "session_question:";
// How long a question waits for its answer.
inline constexpr auto kQuestionTTL = std::chrono::minutes(5);
// The longest upstream request id kept (as text).
inline constexpr std::size_t kMaxStoredIDBytes = 256;

struct Question {
  std::string ServerID;
  // The upstream MCP endpoint, without secrets.
  std::string URL;
  // The upstream session that asked.
  std::string SessionID;
  // The upstream's own id of the request.
  boost::json::value UpstreamID;
  std::string Method;
  bool RequiresSecrets = false;
};

// Whether an upstream's request id can be kept and sent back exactly: a string of at most
// `kMaxStoredIDBytes`, or an integer a JSON reader of any peer holds exactly (within 2^53 - 1).
bool StorableID(const boost::json::value& id);

class PendingQuestions {
 public:
  explicit PendingQuestions(std::shared_ptr<common::redis::Client> redis,
                            common::Nanos ttl = kQuestionTTL);

  // Keeps `q` for the client session `clientSessionID`; the id the client sees it under.
  boost::asio::awaitable<common::Result<std::string>> Ask(const common::Context& ctx,
                                                          std::string_view clientSessionID,
                                                          const Question& q);
  // The question `id` of the client session, taken away; nullopt when there is none (never
  // asked, answered already, expired).
  boost::asio::awaitable<common::Result<std::optional<Question>>> Take(
      const common::Context& ctx, std::string_view clientSessionID, std::string_view id);

 private:
  std::shared_ptr<common::redis::Client> redis_;
  common::Nanos ttl_;
};

}  // namespace quorvex::proxy::service::upstream
