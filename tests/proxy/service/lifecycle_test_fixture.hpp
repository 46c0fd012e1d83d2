// Shared pieces of the lifecycle event tests: a `ProxyService` with short timings on the
// discovery fixture (registry cache on the test redis-server, demo MCP servers), the messages
// of the two topics, and a message bus on the same database.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/json/json.hpp"
#include "common/logger/stacktrace.hpp"
#include "common/messaging/redis_message.hpp"
#include "discovery_test_fixture.hpp"
#include "proxy/service/service.hpp"

namespace quorvex::proxy::service::testing {

namespace messaging = common::messaging;

// Polls `pred` from the test thread until it holds or `timeout` passes.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// An envelope carrying `payload` as its bytes.
inline messaging::Message Envelope(std::string payload) {
  messaging::Message m;
  m.ID = "test-event";
  m.Timestamp = std::chrono::system_clock::now();
  m.Payload = std::move(payload);
  return m;
}

inline messaging::Message StartMessage(const model::ServerStartedEvent& server) {
  return Envelope(common::json::Marshal(model::ToJson(model::ServerMessage{server})));
}

inline messaging::Message StopMessage(std::string id, std::string name) {
  model::ServerStopMessage m{{std::move(id), std::move(name), std::chrono::system_clock::now()}};
  return Envelope(common::json::Marshal(model::ToJson(m)));
}

// Timings short enough for tests: the grace period is set per test.
inline EventOptions FastEvents(common::Nanos grace = 5min) {
  EventOptions o;
  o.RetryDelay = 50ms;
  o.GracePeriod = grace;
  o.DefaultCleanupInterval = 50ms;
  return o;
}

inline messaging::BusOptions FastBus() {
  messaging::BusOptions o;
  o.HealthCheckInterval = 200ms;
  o.Retry = messaging::RetryPolicy{.MaxRetries = 2,
                                   .InitialBackoff = 5ms,
                                   .MaxBackoff = 20ms,
                                   .BackoffMultiplier = 2.0,
                                   .ShouldRetry = messaging::DefaultShouldRetry};
  o.StreamBlock = 100ms;
  o.PendingCheckInterval = 100ms;
  o.ReadErrorPause = 100ms;
  return o;
}

class LifecycleTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    if (!cache_) return;  // no test Redis: already failed
    // The first stack trace of a process reads its debug information (slow under the
    // sanitizers); warnings carry one. Pay for it here, not on an I/O thread mid-test.
    (void)common::logger::CaptureStack(nullptr);
  }

  void TearDown() override {
    if (service_) Run([&] { return service_->StopBackgroundTasks(); });
    service_.reset();
    for (auto& b : buses_) b->Close();
    buses_.clear();
    DiscoveryTest::TearDown();
  }

  // The service under test, with a grace period of `grace`.
  ProxyService& Service(common::Nanos grace = 5min) {
    service_ =
        std::make_shared<ProxyService>(cache_, items_, Log(), nullptr, nullptr, FastEvents(grace));
    return *service_;
  }

  Error Started(const messaging::Message& m) {
    return Run([&]() -> asio::awaitable<Error> {
      co_return co_await service_->handleMcpServerStarted(bg_.WithTimeout(30s), m);
    });
  }
  Error Started(const model::ServerStartedEvent& server) { return Started(StartMessage(server)); }
  Error Stopped(const messaging::Message& m) {
    return Run([&] { return service_->handleMCPServerStopped(m); });
  }

  std::optional<model::ServerStartedEvent> Cached(const std::string& name) {
    for (auto& s : CachedServers()) {
      if (s.Name == name) return s;
    }
    return std::nullopt;
  }

  // A bus on the fixture's database, closed at the end of the test.
  std::shared_ptr<messaging::MessageBus> OpenBus() {
    auto cfg = cfg_;
    cfg.DialTimeout = 2s;
    cfg.ReadTimeout = 2s;
    cfg.WriteTimeout = 2s;
    auto log = Log();
    auto bus =
        Run([&]() -> asio::awaitable<common::Result<std::shared_ptr<messaging::MessageBus>>> {
          co_return co_await messaging::NewMessageBus(bg_, cfg, &log, FastBus());
        });
    if (!bus.ok()) throw std::runtime_error(bus.error().Message());
    buses_.push_back(*bus);
    return *bus;
  }

  std::shared_ptr<ProxyService> service_;
  std::vector<std::shared_ptr<messaging::MessageBus>> buses_;
};

}  // namespace quorvex::proxy::service::testing
