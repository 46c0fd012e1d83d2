/*
 * Keeps the questions that tool calls wait on. Ask files a question under its session and hands
 * out an id, Answer stores the client's reply and wakes the call, and the call then takes the
 * reply away with Collect; Remove wakes whatever still waits. Wake functions run after the mutex
 * is released, since it is not recursive and a woken call comes back to the table.
 */
#include "tools/devstack/demo_mcp_sessions.hpp"

#include <utility>
#include <vector>

#include "tools/devstack/identifiers.hpp"

namespace quorvex::devstack {

std::string DemoSessionTable::Create() {
  auto id = RandomUUID();
  std::lock_guard lock(mu_);
  sessions_.emplace(id, Session{});
  return id;
}

bool DemoSessionTable::Contains(std::string_view session) const {
  std::lock_guard lock(mu_);
  return sessions_.find(session) != sessions_.end();
}

bool DemoSessionTable::Remove(std::string_view session) {
  std::vector<common::CancelFunc> wakes;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return false;
    for (auto& [id, q] : it->second.questions) wakes.push_back(std::move(q.wake));
    sessions_.erase(it);
  }
  for (auto& wake : wakes) {
    if (wake) wake();
  }
  return true;
}

std::optional<std::int64_t> DemoSessionTable::Ask(std::string_view session,
                                                  common::CancelFunc wake) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::nullopt;
  // One counter serves all sessions: if one session gets 100, the next question anywhere gets 101,
  // and 100 sent in another session matches nothing.
  auto id = next_question_++;
  it->second.questions.emplace(id, Question{std::move(wake), std::nullopt});
  return id;
}

bool DemoSessionTable::Answer(std::string_view session, const boost::json::value& id,
                              boost::json::object reply) {
  // Only an integer id can name one of our questions; "100" (a string) is another id.
  std::int64_t key = 0;
  if (id.is_int64()) {
    key = id.get_int64();
  } else if (id.is_uint64() && id.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    key = static_cast<std::int64_t>(id.get_uint64());
  } else {
    return false;
  }
  common::CancelFunc wake;
  {
    std::lock_guard lock(mu_);
    auto s = sessions_.find(session);
    if (s == sessions_.end()) return false;
    auto q = s->second.questions.find(key);
    // The first answer wins; a repeat before Collect is refused and wakes nobody.
    if (q == s->second.questions.end() || q->second.reply) return false;
    q->second.reply = std::move(reply);
    // Copied, not moved: the question stays until Collect, and Remove may still have to wake it.
    wake = q->second.wake;
  }
  if (wake) wake();
  return true;
}

std::optional<boost::json::object> DemoSessionTable::Collect(std::string_view session,
                                                             std::int64_t id) {
  std::lock_guard lock(mu_);
  auto s = sessions_.find(session);
  if (s == sessions_.end()) return std::nullopt;
  auto q = s->second.questions.find(id);
  if (q == s->second.questions.end()) return std::nullopt;
  // Empty when the call was woken by something other than an answer, or gave up waiting.
  auto reply = std::move(q->second.reply);
  s->second.questions.erase(q);
  return reply;
}

}  // namespace quorvex::devstack
