/*
 * Turns a start or stop event into one Redis stream entry and returns the entry's ID. The two
 * public methods only choose the stream and the message type; Publish wraps the JSON in an
 * envelope and appends it, without a retry.
 */
#include "tools/devstack/execution_publisher.hpp"

#include <chrono>

#include "common/json/json.hpp"
#include "tools/devstack/execution_envelope.hpp"
#include "tools/devstack/identifiers.hpp"

namespace quorvex::devstack {

namespace asio = boost::asio;

asio::awaitable<common::Result<std::string>> LifecyclePublisher::PublishStarted(
    const common::Context& ctx, const proxy::model::ServerStartedEvent& server) {
  // Awaited here, not passed on: Publish takes the payload by reference, and the temporary lives
  // in this coroutine's frame until co_await ends.
  co_return co_await Publish(ctx, kServerStartedStream,
                             proxy::model::ToJson(proxy::model::ServerMessage{server}));
}

asio::awaitable<common::Result<std::string>> LifecyclePublisher::PublishStopped(
    const common::Context& ctx, const proxy::model::ServerStopEvent& server) {
  co_return co_await Publish(ctx, kServerStoppedStream,
                             proxy::model::ToJson(proxy::model::ServerStopMessage{server}));
}

asio::awaitable<common::Result<std::string>> LifecyclePublisher::Publish(
    const common::Context& ctx, std::string_view stream, const boost::json::value& payload) {
  // The timestamp is the moment of publishing, separate from times inside the payload.
  Envelope e{RandomUUID(), std::string(stream), std::chrono::system_clock::now(),
             common::json::Marshal(payload)};
  common::redis::XAddArgs args;
  args.Stream = std::string(stream);
  args.MaxLen = max_len_;
  args.Approx = true;
  args.Values = {{"data", MarshalEnvelope(e)}};
  auto id = co_await redis_.XAdd(ctx, args);
  if (!id) co_return common::Errorf("failed to publish to {}: {}", stream, id.error());
  co_return *id;
}

}  // namespace quorvex::devstack
