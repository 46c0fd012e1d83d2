/*
 * Runs proxy fronts on loopback for the endpoint tests and talks to their /mcp route in raw HTTP.
 * AddFront wires sessions, cache, vault and optional discovery into a Handler and serves it.
 * Fronts are kept in the order they were added and use the same Redis settings, so a session
 * opened on one can be continued on another by index. A test usually calls Open for a session id
 * and passes it to Post or PostBytes. StopFronts takes everything down in a fixed order, which has
 * to finish before the base fixture goes.
 */
#include "mcp_endpoint_fixture.hpp"

namespace quorvex::proxy::handler::testing {

void MCPEndpointTest::SetUp() {
  DiscoveryTest::SetUp();
  // Without a cache from the base fixture there is nothing to build a front on, so none is
  // started.
  if (!cache_) return;
  StartFront({});
}

void MCPEndpointTest::TearDown() {
  // The fronts use what the base fixture set up, so they stop before it is torn down.
  StopFronts();
  DiscoveryTest::TearDown();
}

// Replaces all running fronts, so references and ports taken from earlier ones are no longer
// valid; AddFront puts another one beside them.
void MCPEndpointTest::StartFront(const FrontOptions& o) {
  StopFronts();
  AddFront(o);
}

// The returned reference survives later additions, because the vector holds pointers, and ends
// with StopFronts.
MCPEndpointTest::Front& MCPEndpointTest::AddFront(const FrontOptions& o) {
  auto f = std::make_unique<Front>();
  common::auth::IDP idp;
  idp.Name = "test";
  idp.Issuer = Stack().Issuer();
  idp.Audience = {Stack().ClientID()};
  idp.CacheTTL = 1h;
  idp.ServerURL = o.idpServerURL;
  auto provider = common::auth::NewAuthProvider(idp);
  EXPECT_TRUE(provider.ok()) << provider.error().Message();

  f->h = std::make_unique<Handler>();
  auto& h = *f->h;
  h.Logger = Log();
  h.ServerConfig.Host = o.host;
  h.ServerConfig.AllowedOrigins = o.allowedOrigins;
  h.ServerConfig.Cors.AllowOrigins = o.corsOrigins;
  // This is only a configured value; tests connect to the port that the test server reports.
  h.ServerConfig.Port = 8080;
  // High enough that a test's own requests do not run into the limiter.
  h.ServerConfig.RateLimit.RequestsPerMinute = 100000;
  h.ServerConfig.RateLimit.BurstSize = 100000;
  h.AuthConfig.IDP = idp;
  h.AuthConfig.SupportedScopes = o.scopes;
  h.AuthConfig.AdminGroups = o.adminGroups;
  h.AuthProvider = *provider;

  // The front's components hold Redis connections on the server's I/O threads, so they get a
  // client of their own, closed before those threads go.
  f->redis = *common::redis::Client::New(cfg_);
  auto sessionRedis = f->redis;
  // Only the session manager gets the closed client. The cache and the upstream sessions keep the
  // working one, so failures stay confined to client sessions.
  if (o.brokenSessions) {
    sessionRedis = *common::redis::Client::New(cfg_);
    sessionRedis->Close();
    others_.push_back(sessionRedis);
  }
  auto cache = NewCache(f->redis);
  auto items = std::make_shared<service::ItemManager>(cache, Log());
  f->sessions = std::make_shared<service::SessionManager>(sessionRedis, Log(), o.sessionTTL);
  std::shared_ptr<common::vault::Client> vault = *common::vault::NewClient(VaultSettings());
  std::shared_ptr<service::Discovery> discovery;
  // Without a Consul address discovery stays null, and both the proxy service and the MCP handler
  // are given that null.
  if (!o.consul.empty()) {
    common::consul::ClientConfig consul;
    consul.Address = o.consul;
    discovery =
        std::make_shared<service::Discovery>(*common::consul::NewClient(consul), cache, Log());
  }
  f->service = std::make_shared<service::ProxyService>(cache, items, Log(), vault, discovery);
  auto upstreamSessions = std::make_shared<upstream::UpstreamSessions>(
      o.upstreamSessions, items->MCP(), f->redis, Log());
  h.mcpHandler =
      std::make_shared<MCPHandler>(Log(), f->sessions, cache, discovery, f->service, h.AuthConfig,
                                   VaultSettings(), vault, upstreamSessions);
  common::http::HandlerFunc auth;
  if (o.noAuthentication) {
    // Passes each request on without looking at a token.
    auth = [](common::http::RequestContext& c) -> asio::awaitable<void> { co_await c.Next(); };
  } else {
    auto settings = common::middleware::DefaultAuthConfig();
    settings.AuthProvider = h.AuthProvider;
    settings.Logger = Log();
    auth = common::middleware::AuthMiddleware(settings);
  }
  h.transport = std::make_unique<Transport>(Log(), h.ServerConfig, auth, h.AuthConfig, nullptr,
                                            h.mcpHandler, f->sessions);
  // The callback refers to the Handler on the heap, not to the local Front pointer, so moving f
  // into the list below leaves it valid.
  f->server = std::make_unique<quorvex::testing::TestHTTPServer>(
      [&h](common::http::Router& r) { h.SetupRouter(r); }, o.server);
  fronts_.push_back(std::move(f));
  return *fronts_.back();
}

// Requests stop first, then background tasks, then the Redis client is closed. Calling this again
// with no fronts does nothing, so TearDown may follow a test that already stopped them.
void MCPEndpointTest::StopFronts() {
  for (auto& f : fronts_) {
    f->server->Stop(1s);
    Run([&]() { return f->service->StopBackgroundTasks(); });
    f->redis->Close();
    // Draining comes before the resets so that work still queued on the pool finds the handler,
    // service and sessions alive. The server goes last because its threads run that work.
    quorvex::testing::Drain(f->server->Pool());
    f->h.reset();
    f->service.reset();
    f->sessions.reset();
    f->server.reset();
  }
  fronts_.clear();
}

// Builds a POST without Connection: close, for tests that send it on a connection they hold open
// and read a stream from. Extra headers are added to the fixed ones and do not replace them.
std::string MCPEndpointTest::PostBytes(const std::string& body, const std::string& token,
                                       const std::string& session, const Headers& more) {
  std::string req =
      "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (!session.empty()) req += "Mcp-Session-Id: " + session + "\r\n";
  for (const auto& [k, v] : more) req += k + ": " + v + "\r\n";
  return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

quorvex::testing::RawResponse MCPEndpointTest::Send(const std::string& method,
                                                    const std::string& body, const Headers& headers,
                                                    std::size_t frontIndex) {
  quorvex::testing::RawHttpClient c(server(frontIndex).Port());
  std::string req = method + " /mcp HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_TRUE(c.Send(req));
  // Waits up to 15 seconds; with no answer the caller gets a default response and its own
  // expectations fail.
  auto r = c.Read(std::chrono::milliseconds(15000));
  return r ? *r : quorvex::testing::RawResponse{};
}

quorvex::testing::RawResponse MCPEndpointTest::Post(const std::string& body,
                                                    const std::string& token,
                                                    const std::string& session, Headers more,
                                                    std::size_t frontIndex) {
  Headers headers = {{"Content-Type", "application/json"}};
  // A caller's Accept replaces the default one, but only when spelled exactly so: "accept" would
  // be sent along with the default.
  const bool ownAccept =
      std::any_of(more.begin(), more.end(), [](const auto& h) { return h.first == "Accept"; });
  if (!ownAccept) headers.emplace_back("Accept", "application/json, text/event-stream");
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
  headers.insert(headers.end(), more.begin(), more.end());
  return Send("POST", body, headers, frontIndex);
}

// Sends initialize without a session header; the new session's id comes back in the response
// header, not in the body.
std::string MCPEndpointTest::Open(const std::string& token, std::size_t frontIndex) {
  auto r = Post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", token, "", {},
                frontIndex);
  EXPECT_EQ(r.status, 200) << r.body;
  return std::string(r.headers.Get("Mcp-Session-Id"));
}

// A body that is not JSON comes back as a JSON string, so a failed comparison shows the raw text.
json::value MCPEndpointTest::Body(const quorvex::testing::RawResponse& r) {
  auto v = common::json::Parse(r.body);
  return v ? *v : json::value(r.body);
}

// Collects one string field from each item of a list in the result: with member "tools" and key
// "name", {"result":{"tools":[{"name":"a_ask"}]}} gives one entry, a_ask.
std::vector<std::string> MCPEndpointTest::Names(const quorvex::testing::RawResponse& r,
                                                std::string_view member, std::string_view key) {
  std::vector<std::string> out;
  auto body = Body(r);
  const auto* result = body.is_object() ? body.as_object().if_contains("result") : nullptr;
  // An answer without a result object becomes a single entry holding the body, so the mismatch
  // explains itself in the test output.
  if (!result || !result->is_object()) return {"<no result: " + r.body + ">"};
  for (const auto& item : result->as_object().at(member).as_array()) {
    out.emplace_back(item.as_object().at(key).as_string());
  }
  return out;
}

}  // namespace quorvex::proxy::handler::testing
