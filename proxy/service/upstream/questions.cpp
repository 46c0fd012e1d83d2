/*
 * Stores a pending question in Redis as a JSON record and hands it out again when the client
 * answers. Ask makes a fresh id and writes the record under a key built from the client session
 * and that id; Take rebuilds the same key, so both must be given the same session id. Nothing is
 * kept in process memory between the two calls. StorableID is checked when a record is read back,
 * not when it is written.
 */
#include "proxy/service/upstream/questions.hpp"

#include <boost/json.hpp>

#include "common/json/json.hpp"
#include "common/utils/uuid.hpp"

namespace quorvex::proxy::service::upstream {

namespace json = boost::json;
using common::Errorf;
using common::Result;

namespace {

// 2^53 - 1 = 9007199254740991; beyond it a peer that reads numbers as doubles could round an id to
// its neighbour.
constexpr std::int64_t kMaxExactInteger = (std::int64_t{1} << 53) - 1;

std::string QuestionKey(std::string_view clientSessionID, std::string_view id) {
  std::string k(kQuestionKeyPrefix);
  k.append(clientSessionID);
  k += ':';
  k.append(id);
  return k;
}

std::string Encode(const Question& q) {
  return common::json::Marshal(json::object{{"server_id", q.ServerID},
                                            {"url", q.URL},
                                            {"session_id", q.SessionID},
                                            {"upstream_id", q.UpstreamID},
                                            {"method", q.Method},
                                            {"requires_secrets", q.RequiresSecrets}});
}

// A missing or mistyped text field becomes an empty string. A missing upstream_id stays null,
// which StorableID refuses, so a record without an id or a URL yields nullopt.
std::optional<Question> Decode(std::string_view text) {
  auto parsed = common::json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& o = parsed->get_object();
  auto str = [&](std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  Question q;
  q.ServerID = str("server_id");
  q.URL = str("url");
  q.SessionID = str("session_id");
  q.Method = str("method");
  if (const auto* id = o.if_contains("upstream_id")) q.UpstreamID = *id;
  if (const auto* r = o.if_contains("requires_secrets"); r && r->is_bool()) {
    q.RequiresSecrets = r->get_bool();
  }
  if (q.URL.empty() || !StorableID(q.UpstreamID)) return std::nullopt;
  return q;
}

}  // namespace

bool StorableID(const json::value& id) {
  if (id.is_string()) return id.get_string().size() <= kMaxStoredIDBytes;
  if (id.is_int64())
    return id.get_int64() >= -kMaxExactInteger && id.get_int64() <= kMaxExactInteger;
  // Compared as unsigned, so a value above the int64 range is refused rather than wrapping to a
  // negative number.
  if (id.is_uint64()) return id.get_uint64() <= static_cast<std::uint64_t>(kMaxExactInteger);
  return false;
}

PendingQuestions::PendingQuestions(std::shared_ptr<common::redis::Client> redis, common::Nanos ttl)
    : redis_(std::move(redis)), ttl_(ttl) {}

boost::asio::awaitable<Result<std::string>> PendingQuestions::Ask(const common::Context& ctx,
                                                                  std::string_view clientSessionID,
                                                                  const Question& q) {
  // The id is returned after the write succeeds, so the record exists before a client can answer
  // it.
  std::string id = "quorvex-" + common::NewUUID();
  if (auto err = co_await redis_->Set(ctx, QuestionKey(clientSessionID, id), Encode(q), ttl_)) {
    co_return Errorf("failed to keep upstream request: {}", err);
  }
  co_return id;
}

boost::asio::awaitable<Result<std::optional<Question>>> PendingQuestions::Take(
    const common::Context& ctx, std::string_view clientSessionID, std::string_view id) {
  // GETDEL reads and deletes in one step: of two simultaneous answers, one gets the record and the
  // other nil. An undecodable record is removed too and reported as nullopt.
  auto r = co_await redis_->Do(ctx, {"GETDEL", QuestionKey(clientSessionID, id)});
  if (!r) co_return Errorf("failed to read upstream request: {}", r.error());
  if (auto err = r->Err()) co_return Errorf("failed to read upstream request: {}", err);
  if (r->IsNil()) co_return std::optional<Question>();
  co_return Decode(r->Str());
}

}  // namespace quorvex::proxy::service::upstream
