/*
 * Backs the discovery tests with in-process "/mcp" servers and a fixture that owns the item
 * manager, the demo hosts and their pool. A test sets an answer or a streaming callback, lets the
 * code under test make its requests, then checks the recorded requests or reads the tools and
 * servers back from the cache. The scripted server shares its answer and request log with the test
 * thread under one mutex. Demo hosts run on the fixture's pool, so they can be started only after
 * SetUp and must be stopped before the pool is.
 */
#include "discovery_test_fixture.hpp"

#include "common/protocol/jsonrpc.hpp"

namespace quorvex::proxy::service::testing {

// The handler captures `this`, so `server_` is declared last: the mutex, answer and log exist
// before it is constructed and outlive it on destruction.
ScriptedUpstream::ScriptedUpstream()
    : server_([this](common::http::Router& r) {
        r.POST("/mcp", [this](common::http::RequestContext& c) { return Serve(c); });
      }) {}

asio::awaitable<void> ScriptedUpstream::Serve(common::http::RequestContext& c) {
  // The lock spans the whole handler, which is sound because nothing here suspends; a co_await
  // added below would hold the mutex across the suspension.
  std::lock_guard lock(mu_);
  // Recorded before parsing, so a body that is not valid JSON-RPC is still logged.
  requests_.push_back(c.Request());
  auto rpc = common::protocol::ParseRequest(c.Request().body);
  if (rpc.ok() && rpc->Method == "initialize") {
    c.Header("Mcp-Session-Id", "scripted-session");
    c.Data(200, "application/json",
           R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
    co_return;
  }
  c.Data(status_, contentType_, body_);
}

void ScriptedUpstream::Answer(int status, std::string contentType, std::string body) {
  // All three fields change under one lock, so a request gets either the old answer or the new
  // one, not a mix. The answer is not used up; it stays until the next call.
  std::lock_guard lock(mu_);
  status_ = status;
  contentType_ = std::move(contentType);
  body_ = std::move(body);
}

std::vector<common::http::Request> ScriptedUpstream::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Filters the copy that Requests() returns, so moving elements out leaves the log intact.
// Notifications and unparsable bodies are kept too.
std::vector<common::http::Request> ScriptedUpstream::ListRequests() const {
  std::vector<common::http::Request> out;
  for (auto& r : Requests()) {
    auto rpc = common::protocol::ParseRequest(r.body);
    if (!rpc.ok() || rpc->Method != "initialize") out.push_back(std::move(r));
  }
  return out;
}

StreamingUpstream::StreamingUpstream(std::string session, Call call)
    : session_(std::move(session)),
      call_(std::move(call)),
      server_(
          [this](common::http::Router& r) {
            r.POST("/mcp", [this](common::http::RequestContext& c) { return Serve(c); });
          },
          {.WriteTimeout = common::Nanos::zero()}) {}

asio::awaitable<void> StreamingUpstream::Serve(common::http::RequestContext& c) {
  auto rpc = common::protocol::ParseRequest(c.Request().body);
  // Set ahead of the branches so that every kind of answer carries the session.
  c.Header("Mcp-Session-Id", session_);
  if (rpc.ok() && rpc->Method == "initialize") {
    c.Data(200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})");
    co_return;
  }
  // A request without an ID is a JSON-RPC notification, which expects no result.
  if (rpc.ok() && !rpc->ID) {
    c.AbortWithStatus(202);
    co_return;
  }
  c.Header("Content-Type", "text/event-stream");
  co_await call_(c);
}

model::ServerStartedEvent Upstream(std::string name, std::vector<std::string> urls) {
  model::ServerStartedEvent s;
  // Must come before `name` is moved from on the next line.
  s.ID = "srv-" + name;
  s.Name = std::move(name);
  s.IsAvailable = true;
  s.EndpointURLs = std::move(urls);
  return s;
}

// `result` is spliced in unescaped, so it must already be valid JSON: "[]" gives
// {"jsonrpc":"2.0","id":7,"result":[]}. The id is 7 whatever the request carried.
std::string RpcResult(const std::string& result) {
  return R"({"jsonrpc":"2.0","id":7,"result":)" + result + "}";
}

void DiscoveryTest::SetUp() {
  CacheTest::SetUp();
  demoPool_.Start();
  // Without a cache `items_` stays null.
  if (cache_) items_ = std::make_shared<ItemManager>(cache_, Log());
}

void DiscoveryTest::TearDown() {
  items_.reset();
  // Stop runs on the pool's context, so the pool has to be running until every host is stopped and
  // destroyed.
  for (auto& h : demos_) quorvex::testing::RunOn(demoPool_.Context(0), h->Stop(1s));
  demos_.clear();
  demoPool_.Stop();
  CacheTest::TearDown();
}

devstack::DemoMcpHost& DiscoveryTest::StartDemo(std::string name, devstack::AnswerMode mode,
                                                std::string prefix) {
  devstack::DemoMcpOptions o;
  o.Name = std::move(name);
  o.Mode = mode;
  o.Prefix = std::move(prefix);
  auto host = std::make_unique<devstack::DemoMcpHost>(demoPool_, std::move(o));
  // Port 0 lets the system pick a free port, so several hosts can run side by side.
  auto err = quorvex::testing::RunOn(demoPool_.Context(0), host->Start("127.0.0.1:0"));
  EXPECT_FALSE(err) << err.Message();
  demos_.push_back(std::move(host));
  // The reference survives later StartDemo calls, since the vector holds pointers and its growth
  // does not move the hosts. It ends at TearDown.
  return *demos_.back();
}

quorvex::testing::Devstack& DiscoveryTest::Stack() {
  // Created on first use and then reused, so all settings read from it in one test describe the
  // same instance.
  if (!stack_) stack_ = std::make_unique<quorvex::testing::Devstack>();
  return *stack_;
}

common::vault::Config DiscoveryTest::VaultSettings() {
  common::vault::Config c;
  c.Address = Stack().VaultURL();
  c.Namespace = Stack().VaultNamespace();
  c.Timeout = 10s;
  c.MaxRetries = 1;
  c.JWTRole = Stack().VaultRole();
  c.SecretEngine = {"kv", 2, "secret"};
  return c;
}

std::shared_ptr<common::vault::Client> DiscoveryTest::VaultClient(const common::vault::Config& c) {
  auto client = common::vault::NewClient(c);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return std::shared_ptr<common::vault::Client>(std::move(*client));
}

std::vector<model::Tool> DiscoveryTest::CachedTools() {
  return Run([&]() -> asio::awaitable<std::vector<model::Tool>> {
    // A failed read also comes back as an empty list, so an empty result alone does not prove that
    // the cache was readable.
    co_return (co_await cache_->Tools(bg_)).value_or(std::vector<model::Tool>{});
  });
}

std::vector<model::ServerStartedEvent> DiscoveryTest::CachedServers() {
  return Run([&]() { return cache_->ServerList(bg_); });
}

void DiscoveryTest::StoreServers(const std::vector<model::ServerStartedEvent>& servers) {
  Run([&]() -> asio::awaitable<void> {
    CO_ASSERT_NO_ERROR(co_await cache_->CacheServerList(bg_, servers));
  });
}

std::vector<std::string> ToolNames(const std::vector<model::Tool>& tools,
                                   const std::string& server) {
  std::vector<std::string> out;
  for (const auto& t : tools) {
    // Exact match on the server name; duplicates are kept, and an unknown server gives an empty
    // list.
    if (t.ServerName == server) out.push_back(t.Name);
  }
  return out;
}

}  // namespace quorvex::proxy::service::testing
