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

#include "cache_test_fixture.hpp"
#include "common/http/request.hpp"
#include "common/protocol/jsonrpc.hpp"
#include "common/vault/client.hpp"
#include "proxy/service/items.hpp"
#include "support/devstack.hpp"
#include "support/http_server_test_server.hpp"
#include "tools/devstack/demo_mcp_host.hpp"

namespace quorvex::proxy::service::testing {

// An upstream "/mcp" that opens sessions like an MCP server ("initialize" answered 200 with
// session "scripted-session") and answers every other request with the status, content type and
// body the test set. It keeps every request it received.
class ScriptedUpstream {
 public:
  ScriptedUpstream()
      : server_([this](common::http::Router& r) {
          r.POST("/mcp", [this](common::http::RequestContext& c) -> asio::awaitable<void> {
            std::lock_guard lock(mu_);
            requests_.push_back(c.Request());
            auto rpc = common::protocol::ParseRequest(c.Request().body);
            if (rpc.ok() && rpc->Method == "initialize") {
              c.Header("Mcp-Session-Id", "scripted-session");
              c.Data(200, "application/json",
                     R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
              co_return;
            }
            c.Data(status_, contentType_, body_);
            co_return;
          });
        }) {}

  void Answer(int status, std::string contentType, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    contentType_ = std::move(contentType);
    body_ = std::move(body);
  }
  std::vector<common::http::Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests other than "initialize".
  std::vector<common::http::Request> ListRequests() const {
    std::vector<common::http::Request> out;
    for (auto& r : Requests()) {
      auto rpc = common::protocol::ParseRequest(r.body);
      if (!rpc.ok() || rpc->Method != "initialize") out.push_back(std::move(r));
    }
    return out;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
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

  StreamingUpstream(std::string session, Call call)
      : session_(std::move(session)),
        call_(std::move(call)),
        server_(
            [this](common::http::Router& r) {
              r.POST("/mcp", [this](common::http::RequestContext& c) { return Serve(c); });
            },
            {.WriteTimeout = common::Nanos::zero()}) {}

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }

 private:
  asio::awaitable<void> Serve(common::http::RequestContext& c) {
    auto rpc = common::protocol::ParseRequest(c.Request().body);
    c.Header("Mcp-Session-Id", session_);
    if (rpc.ok() && rpc->Method == "initialize") {
      c.Data(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})");
      co_return;
    }
    if (rpc.ok() && !rpc->ID) {
      c.AbortWithStatus(202);
      co_return;
    }
    c.Header("Content-Type", "text/event-stream");
    co_await call_(c);
  }

  std::string session_;
  Call call_;
  quorvex::testing::TestHTTPServer server_;
};

// An available server "<name>" with ID "srv-<name>" at `urls`.
inline model::ServerStartedEvent Upstream(std::string name, std::vector<std::string> urls) {
  model::ServerStartedEvent s;
  s.ID = "srv-" + name;
  s.Name = std::move(name);
  s.IsAvailable = true;
  s.EndpointURLs = std::move(urls);
  return s;
}

// A JSON-RPC success answer carrying `result` (JSON text).
inline std::string RpcResult(const std::string& result) {
  return R"({"jsonrpc":"2.0","id":7,"result":)" + result + "}";
}

class DiscoveryTest : public CacheTest {
 protected:
  void SetUp() override {
    CacheTest::SetUp();
    demoPool_.Start();
    if (cache_) items_ = std::make_shared<ItemManager>(cache_, Log());
  }

  void TearDown() override {
    items_.reset();
    for (auto& h : demos_) common::runtime::RunSync(demoPool_.Context(0), h->Stop(1s));
    demos_.clear();
    demoPool_.Stop();
    CacheTest::TearDown();
  }

  // A demo MCP server on a free loopback port; its base URL is `URL()`.
  devstack::DemoMcpHost& StartDemo(std::string name, devstack::AnswerMode mode,
                                   std::string prefix = "") {
    devstack::DemoMcpOptions o;
    o.Name = std::move(name);
    o.Mode = mode;
    o.Prefix = std::move(prefix);
    auto host = std::make_unique<devstack::DemoMcpHost>(demoPool_, std::move(o));
    auto err = common::runtime::RunSync(demoPool_.Context(0), host->Start("127.0.0.1:0"));
    EXPECT_FALSE(err) << err.Message();
    demos_.push_back(std::move(host));
    return *demos_.back();
  }

  common::logger::Logger Log() { return quorvex::testing::CaptureLogger(sink_); }

  quorvex::testing::Devstack& Stack() {
    if (!stack_) stack_ = std::make_unique<quorvex::testing::Devstack>();
    return *stack_;
  }

  common::vault::Config VaultSettings() {
    common::vault::Config c;
    c.Address = Stack().VaultURL();
    c.Namespace = Stack().VaultNamespace();
    c.Timeout = 10s;
    c.MaxRetries = 1;
    c.JWTRole = Stack().VaultRole();
    c.SecretEngine = {"kv", 2, "secret"};
    return c;
  }

  // The process-wide Vault client over the stand-in.
  std::shared_ptr<common::vault::Client> VaultClient() { return VaultClient(VaultSettings()); }
  static std::shared_ptr<common::vault::Client> VaultClient(const common::vault::Config& c) {
    auto client = common::vault::NewClient(c);
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return std::shared_ptr<common::vault::Client>(std::move(*client));
  }

  std::vector<model::Tool> CachedTools() {
    return Run([&]() -> asio::awaitable<std::vector<model::Tool>> {
      co_return (co_await cache_->Tools(bg_)).value_or(std::vector<model::Tool>{});
    });
  }
  std::vector<model::ServerStartedEvent> CachedServers() {
    return Run([&]() { return cache_->ServerList(bg_); });
  }
  void StoreServers(const std::vector<model::ServerStartedEvent>& servers) {
    Run([&]() -> asio::awaitable<void> {
      CO_ASSERT_NO_ERROR(co_await cache_->CacheServerList(bg_, servers));
    });
  }

  std::shared_ptr<ItemManager> items_;
  common::runtime::IoPool demoPool_{1};
  std::vector<std::unique_ptr<devstack::DemoMcpHost>> demos_;
  std::unique_ptr<quorvex::testing::Devstack> stack_;
};

// Names of the tools of `server` in list order.
inline std::vector<std::string> ToolNames(const std::vector<model::Tool>& tools,
                                          const std::string& server) {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    if (t.ServerName == server) out.push_back(t.Name);
  }
  return out;
}

}  // namespace quorvex::proxy::service::testing
