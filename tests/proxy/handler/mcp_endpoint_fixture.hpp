// The proxy's HTTP front with the MCP endpoint, over real HTTP on loopback: the whole global
// filter chain, the authentication filter validating tokens minted by the identity-provider
// stand-in, the session store and the registry cache on the test redis-server. Several fronts
// on one Redis stand for several proxy processes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/auth/http_key_set_fetcher.hpp"
#include "common/consul/client.hpp"
#include "common/middleware/auth.hpp"
#include "proxy/handler/server.hpp"
#include "proxy/service/upstream/discovery_test_fixture.hpp"
#include "support/http_server_test_client.hpp"
#include "support/run_sync.hpp"

namespace quorvex::proxy::handler::testing {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

struct FrontOptions {
  // A filter that lets every request through without claims, in place of authentication.
  bool noAuthentication = false;
  // A session store whose Redis is closed: every session read and write fails.
  bool brokenSessions = false;
  std::vector<std::string> scopes;
  // Groups whose members may set the log level.
  std::vector<std::string> adminGroups;
  std::string idpServerURL;
  // The front's listen host and the origins its MCP endpoint and CORS filter allow.
  std::string host = "proxy.test";
  std::vector<std::string> allowedOrigins;
  std::vector<std::string> corsOrigins;
  // Consul at this address for the instances of Quorvex servers; none when empty.
  std::string consul;
  config::UpstreamSessionMode upstreamSessions = config::UpstreamSessionMode::PerCall;
  common::Nanos sessionTTL = std::chrono::hours(1);
  common::http::ServerOptions server;
};

class MCPEndpointTest : public service::testing::DiscoveryTest {
 protected:
  // One proxy front: its own Redis client, cache, session store, dispatcher and HTTP server.
  struct Front {
    std::shared_ptr<common::redis::Client> redis;
    std::unique_ptr<Handler> h;
    std::shared_ptr<service::SessionManager> sessions;
    std::shared_ptr<service::ProxyService> service;
    std::unique_ptr<quorvex::testing::TestHTTPServer> server;
  };

  void SetUp() override;
  void TearDown() override;

  // Replaces the fronts with one built from `o`.
  void StartFront(const FrontOptions& o);
  Front& AddFront(const FrontOptions& o);
  // The handlers ran on the servers' I/O threads, whose Redis connections are closed, and the
  // work their closing posted has run, before those threads go.
  void StopFronts();

  Front& front(std::size_t i = 0) { return *fronts_.at(i); }
  quorvex::testing::TestHTTPServer& server(std::size_t i = 0) { return *front(i).server; }
  MCPHandler& dispatcher(std::size_t i = 0) { return *front(i).h->mcpHandler; }

  std::string Token(std::string subject, std::vector<std::string> groups = {"team-a"}) {
    return Stack().MintToken({.Subject = std::move(subject), .Groups = std::move(groups)});
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // The request bytes of a POST to /mcp on an open connection.
  static std::string PostBytes(const std::string& body, const std::string& token,
                               const std::string& session = "", const Headers& more = {});
  quorvex::testing::RawResponse Send(const std::string& method, const std::string& body,
                                     const Headers& headers, std::size_t frontIndex = 0);
  // A POST of `body` as the user of `token`, in `session` when given.
  quorvex::testing::RawResponse Post(const std::string& body, const std::string& token,
                                     const std::string& session = "", Headers more = {},
                                     std::size_t frontIndex = 0);
  // A session of the user of `token`, opened by `initialize`.
  std::string Open(const std::string& token, std::size_t frontIndex = 0);

  static json::value Body(const quorvex::testing::RawResponse& r);
  // Names of the items of a list answer (`member` "tools", "prompts", "resources").
  static std::vector<std::string> Names(const quorvex::testing::RawResponse& r,
                                        std::string_view member, std::string_view key = "name");

  std::vector<std::unique_ptr<Front>> fronts_;
};

}  // namespace quorvex::proxy::handler::testing
