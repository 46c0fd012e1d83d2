/*
 * Drives the service's start and stop handlers directly, without a bus in between. A test builds
 * the service, wraps a record as a JSON message and hands it to a handler, blocking until the
 * handler returns. Work that goes on in the background afterwards is awaited by polling. Teardown
 * then stops the service first, the buses next and the base fixture last.
 */
#include "lifecycle_test_fixture.hpp"

#include <thread>

#include "common/json/json.hpp"

namespace quorvex::proxy::service::testing {

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check, so a condition that came true during the final sleep still counts, and a zero
  // timeout still tests it once.
  return pred();
}

messaging::Message Envelope(std::string payload) {
  messaging::Message m;
  m.ID = "test-event";
  m.Timestamp = std::chrono::system_clock::now();
  m.Payload = std::move(payload);
  return m;
}

messaging::Message StartMessage(const model::ServerStartedEvent& server) {
  return Envelope(common::json::Marshal(model::ToJson(model::ServerMessage{server})));
}

messaging::Message StopMessage(std::string id, std::string name) {
  model::ServerStopMessage m{{std::move(id), std::move(name), std::chrono::system_clock::now()}};
  return Envelope(common::json::Marshal(model::ToJson(m)));
}

EventOptions FastEvents(common::Nanos grace) {
  EventOptions o;
  o.RetryDelay = 50ms;
  o.GracePeriod = grace;
  // The cleanup loop falls back to this when given an interval that is not positive: with -1s it
  // ticks every 50 ms.
  o.DefaultCleanupInterval = 50ms;
  return o;
}

messaging::BusOptions FastBus() {
  messaging::BusOptions o;
  o.HealthCheckInterval = 200ms;
  o.Retry = messaging::RetryPolicy{.MaxRetries = 2,
                                   .InitialBackoff = 5ms,
                                   .MaxBackoff = 20ms,
                                   .BackoffMultiplier = 2.0,
                                   .ShouldRetry = messaging::DefaultShouldRetry};
  o.StreamBlock = 100ms;
  // No pending pass unless a test asks for one: with `ClaimMinIdleTime` zero it claims the
  // entries still being handled, and a start handled twice could land after the stop.
  o.PendingCheckInterval = 1h;
  o.ReadErrorPause = 100ms;
  return o;
}

void LifecycleTest::TearDown() {
  // Stops only the latest service, so a test that builds several must stop each earlier one
  // itself.
  if (service_) Run([&] { return service_->StopBackgroundTasks(); });
  service_.reset();
  for (auto& b : buses_) b->Close();
  buses_.clear();
  DiscoveryTest::TearDown();
}

ProxyService& LifecycleTest::Service(common::Nanos grace) {
  // Takes `cache_` and `items_` as they are now; a test that swaps them must do so before this
  // call.
  service_ =
      std::make_shared<ProxyService>(cache_, items_, Log(), nullptr, nullptr, FastEvents(grace));
  return *service_;
}

Error LifecycleTest::Started(const messaging::Message& m) {
  return Run([&]() -> asio::awaitable<Error> {
    co_return co_await service_->handleMcpServerStarted(bg_.WithTimeout(30s), m);
  });
}

Error LifecycleTest::Stopped(const messaging::Message& m) {
  return Run([&] { return service_->handleMCPServerStopped(m); });
}

std::optional<model::ServerStartedEvent> LifecycleTest::Cached(const std::string& name) {
  for (auto& s : CachedServers()) {
    if (s.Name == name) return s;
  }
  // A match is returned as a copy: changes to it reach the cache only when stored again.
  return std::nullopt;
}

std::shared_ptr<messaging::MessageBus> LifecycleTest::OpenBus(
    const messaging::BusOptions& options) {
  auto cfg = cfg_;
  cfg.DialTimeout = 2s;
  cfg.ReadTimeout = 2s;
  cfg.WriteTimeout = 2s;
  auto log = Log();
  auto bus = Run([&]() -> asio::awaitable<common::Result<std::shared_ptr<messaging::MessageBus>>> {
    co_return co_await messaging::NewMessageBus(bg_, cfg, &log, options);
  });
  if (!bus.ok()) throw std::runtime_error(bus.error().Message());
  // This share keeps the bus alive until teardown, even if the test drops its own pointer.
  buses_.push_back(*bus);
  return *bus;
}

}  // namespace quorvex::proxy::service::testing
