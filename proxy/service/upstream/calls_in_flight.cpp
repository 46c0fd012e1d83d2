#include "proxy/service/upstream/calls_in_flight.hpp"

#include <boost/json.hpp>

#include "common/json/json.hpp"

namespace quorvex::proxy::service::upstream {

namespace json = boost::json;
using common::Errorf;

namespace {

std::string CallKey(std::string_view clientSessionID, const json::value& id) {
  std::string k(kCallKeyPrefix);
  k.append(clientSessionID);
  k += ':';
  k += common::json::Marshal(id);
  return k;
}

}  // namespace

CallsInFlight::CallsInFlight(std::shared_ptr<common::redis::Client> redis)
    : redis_(std::move(redis)) {}

boost::asio::awaitable<common::Error> CallsInFlight::Begin(const common::Context& ctx,
                                                           std::string_view clientSessionID,
                                                           const json::value& id,
                                                           const CallInFlight& call) {
  auto text = common::json::Marshal(json::object{{"server_id", call.ServerID},
                                                 {"url", call.URL},
                                                 {"session_id", call.SessionID},
                                                 {"requires_secrets", call.RequiresSecrets}});
  if (auto err = co_await redis_->Set(ctx, CallKey(clientSessionID, id), text, kCallTTL)) {
    co_return Errorf("failed to record call in flight: {}", err);
  }
  co_return common::Error();
}

boost::asio::awaitable<common::Error> CallsInFlight::End(const common::Context& ctx,
                                                         std::string_view clientSessionID,
                                                         const json::value& id) {
  auto removed = co_await redis_->Del(ctx, {CallKey(clientSessionID, id)});
  if (!removed) co_return Errorf("failed to end call in flight: {}", removed.error());
  co_return common::Error();
}

boost::asio::awaitable<common::Result<std::optional<CallInFlight>>> CallsInFlight::Find(
    const common::Context& ctx, std::string_view clientSessionID, const json::value& id) {
  auto text = co_await redis_->Get(ctx, CallKey(clientSessionID, id));
  if (!text) {
    if (common::Is(text.error(), common::redis::ErrNil)) co_return std::optional<CallInFlight>();
    co_return Errorf("failed to read call in flight: {}", text.error());
  }
  auto parsed = common::json::Parse(*text);
  if (!parsed || !parsed->is_object()) co_return std::optional<CallInFlight>();
  const auto& o = parsed->get_object();
  auto str = [&](std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  CallInFlight c{str("server_id"), str("url"), str("session_id"), false};
  if (const auto* r = o.if_contains("requires_secrets"); r && r->is_bool()) {
    c.RequiresSecrets = r->get_bool();
  }
  co_return c;
}

}  // namespace quorvex::proxy::service::upstream
