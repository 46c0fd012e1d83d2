// The sessions of one demo MCP server and the questions (elicitation/create requests) that its
// tool calls are waiting to have answered.
//
// A question belongs to the session whose call asked it; the client's answer, a JSON-RPC
// response POSTed in the same session, is matched by the question's id. The waiting call is
// woken through the cancel function it registered, from whichever thread the answer came in on.
// All members are guarded by one mutex; nothing is held across a wait.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.hpp"

namespace quorvex::devstack {

class DemoSessionTable {
 public:
  // Opens a session and returns its id (a random UUID).
  std::string Create();
  bool Contains(std::string_view session) const;
  // Ends a session; questions still waiting in it are woken without an answer.
  bool Remove(std::string_view session);

  // Registers a question of `session`; `wake` is called once its answer arrives. Returns the
  // question's id (unique within this server), or nullopt when the session is unknown.
  std::optional<std::int64_t> Ask(std::string_view session, common::CancelFunc wake);
  // Hands the client's answer (the whole JSON-RPC response) to the question with `id` in
  // `session` and wakes its call. False when no such question waits there.
  bool Answer(std::string_view session, const boost::json::value& id, boost::json::object reply);
  // Removes the question and returns its answer, if one arrived.
  std::optional<boost::json::object> Collect(std::string_view session, std::int64_t id);

 private:
  struct Question {
    common::CancelFunc wake;
    std::optional<boost::json::object> reply;
  };
  struct Session {
    std::map<std::int64_t, Question> questions;
  };

  mutable std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;
  // Question ids count from here, well apart from the small ids clients tend to use, so that a
  // mix-up of the two shows.
  std::int64_t next_question_ = 100;
};

}  // namespace quorvex::devstack
