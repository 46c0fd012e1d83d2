// Shared pieces of the discovery tests: the registry cache fixture with demo MCP servers on a
// pool of their own, an upstream whose list answers the test writes byte for byte, and the
// platform stand-ins (Vault, Consul) started on demand.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/request.hpp"
#include "common/vault/client.hpp"
#include "proxy/service/registry/cache_test_fixture.hpp"
#include "proxy/service/upstream/item_discovery.hpp"
#include "support/devstack.hpp"
#include "support/http_server_test_server.hpp"
#include "support/run_sync.hpp"
#include "tools/devstack/demo_mcp_host.hpp"

namespace quorvex::proxy::service::testing {

// An upstream "/mcp" that opens sessions like an MCP server ("initialize" answered 200 with
// session "scripted-session") and answers every other request with the status, content type and
// body the test set. It keeps every request it received.
class ScriptedUpstream {
 public:
  ScriptedUpstream();

  void Answer(int status, std::string contentType, std::string body);
  std::vector<common::http::Request> Requests() const;
  // The requests other than "initialize".
  std::vector<common::http::Request> ListRequests() const;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  asio::awaitable<void> Serve(common::http::RequestContext& c);

  mutable std::mutex mu_;
  int status_ = 200;
  std::string contentType_ = "application/json";
  std::string body_;
  std::vector<common::http::Request> requests_;
  quorvex::testing::TestHTTPServer server_;
};

// An upstream "/mcp" whose calls stream: `initialize` opens the session
// `session`, notifications are taken with 202, and every other request goes to `call`, which
// writes the event stream. The server's own writes have no deadline.
class StreamingUpstream {
 public:
  using Call = std::function<asio::awaitable<void>(common::http::RequestContext&)>;

  StreamingUpstream(std::string session, Call call);

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  asio::awaitable<void> Serve(common::http::RequestContext& c);

  std::string session_;
  Call call_;
  quorvex::testing::TestHTTPServer server_;
};

// An available server "<name>" with ID "srv-<name>" at `urls`.
model::ServerStartedEvent Upstream(std::string name, std::vector<std::string> urls);

// A JSON-RPC success answer carrying `result` (JSON text).
std::string RpcResult(const std::string& result);

class DiscoveryTest : public CacheTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A demo MCP server on a free loopback port; its base URL is `URL()`.
  devstack::DemoMcpHost& StartDemo(std::string name, devstack::AnswerMode mode,
                                   std::string prefix = "");

  common::logger::Logger Log() { return quorvex::testing::CaptureLogger(sink_); }

  quorvex::testing::Devstack& Stack();
  common::vault::Config VaultSettings();

  // The process-wide Vault client over the stand-in.
  std::shared_ptr<common::vault::Client> VaultClient() { return VaultClient(VaultSettings()); }
  static std::shared_ptr<common::vault::Client> VaultClient(const common::vault::Config& c);

  std::vector<model::Tool> CachedTools();
  std::vector<model::ServerStartedEvent> CachedServers();
  void StoreServers(const std::vector<model::ServerStartedEvent>& servers);

  std::shared_ptr<ItemManager> items_;
  common::runtime::IoPool demoPool_{1};
  std::vector<std::unique_ptr<devstack::DemoMcpHost>> demos_;
  std::unique_ptr<quorvex::testing::Devstack> stack_;
};

// Names of the tools of `server` in list order.
std::vector<std::string> ToolNames(const std::vector<model::Tool>& tools,
                                   const std::string& server);

}  // namespace quorvex::proxy::service::testing
