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

#include "common/messaging/redis_message.hpp"
#include "proxy/service/service.hpp"
#include "proxy/service/upstream/discovery_test_fixture.hpp"

namespace quorvex::proxy::service::testing {

namespace messaging = common::messaging;

// Polls `pred` from the test thread until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// An envelope carrying `payload` as its bytes.
messaging::Message Envelope(std::string payload);
messaging::Message StartMessage(const model::ServerStartedEvent& server);
messaging::Message StopMessage(std::string id, std::string name);

// Timings short enough for tests: the grace period is set per test.
EventOptions FastEvents(common::Nanos grace = 5min);
messaging::BusOptions FastBus();

class LifecycleTest : public DiscoveryTest {
 protected:
  void TearDown() override;

  // The service under test, with a grace period of `grace`.
  ProxyService& Service(common::Nanos grace = 5min);

  Error Started(const messaging::Message& m);
  Error Started(const model::ServerStartedEvent& server) { return Started(StartMessage(server)); }
  Error Stopped(const messaging::Message& m);

  std::optional<model::ServerStartedEvent> Cached(const std::string& name);

  // A bus on the fixture's database, closed at the end of the test.
  std::shared_ptr<messaging::MessageBus> OpenBus(const messaging::BusOptions& options = FastBus());

  std::shared_ptr<ProxyService> service_;
  std::vector<std::shared_ptr<messaging::MessageBus>> buses_;
};

}  // namespace quorvex::proxy::service::testing
