// Fuzz target: what a client sends on one connection to the proxy's HTTP front.
//
// The input is the raw byte stream of one connection (request lines, fields, bodies, several
// pipelined requests or none). It goes over loopback, on the fuzzing thread, to the real server
// (listener, connection state machine, request parser, target decoding, trusted-proxy address
// rules) serving the front's own chain and route table: recovery, request logger, CORS, security
// headers, rate limiter, metrics, error handler, health, Swagger, the OAuth documents and the user
// API behind the authentication filter. The identity provider has no keys, so no token passes and
// no route needs Redis or Vault.
//
// Properties: no sanitizer report, no handler exception (the recovery and server log entries
// abort), an answer that is empty or begins with an HTTP/1.x status line, and a connection the
// server closes once the client has said all it will.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/auth/idp.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/middleware/auth.hpp"
#include "common/runtime/io_pool.hpp"
#include "common/telemetry/registry.hpp"
#include "common/telemetry/service.hpp"
#include "fuzz/fuzz_support.hpp"
#include "proxy/handler/server.hpp"
#include "proxy/handler/transport.hpp"
#include "proxy/handler/user_handler.hpp"

namespace {

using namespace quorvex;

// The key-set endpoint of an identity provider that holds no keys.
class NoKeys : public common::auth::KeySetFetcher {
 public:
  boost::asio::awaitable<common::Result<common::auth::FetchedDocument>> Get(
      common::Context, std::string, common::http::Headers) override {
    co_return common::auth::FetchedDocument{200, R"({"keys":[]})", {}};
  }
};

struct Front {
  common::runtime::IoPool pool{1};
  proxy::handler::Handler handler;
  common::telemetry::Registry registry;
  std::unique_ptr<common::http::Router> router;
  std::unique_ptr<common::http::Server> server;
  std::uint16_t port = 0;

  Front() {
    auto logger = fuzz::PanicCheckingLogger();
    common::http::SetMode(common::http::Mode::Release);

    auto& cfg = handler.ServerConfig;
    cfg.Host = "127.0.0.1";
    cfg.TrustedProxies = {"127.0.0.0/8", "::1"};
    cfg.Cors.AllowOrigins = {"https://app.example.com", "http://localhost:3000"};
    cfg.Cors.AllowCredentials = true;
    // Large enough that no input is refused for the ones before it: the answer of an input
    // must not depend on the inputs run earlier.
    cfg.RateLimit.RequestsPerMinute = 1 << 30;
    cfg.RateLimit.BurstSize = 1 << 30;

    auto& auth = handler.AuthConfig;
    auth.ResourceURL = "http://127.0.0.1:8080/mcp";
    auth.SupportedScopes = {"openid", "profile"};
    // A closed port: the authorization-server document fails at once.
    auth.IDP.Issuer = "http://127.0.0.1:9/realms/fuzz";
    auth.IDP.Audience = {"quorvex"};
    auth.IDP.ClientID = "quorvex-mcp";
    auth.IDP.ServerURL = "http://127.0.0.1:9";
    auto provider = common::auth::NewAuthProvider(
        auth.IDP, [](common::Nanos) { return std::make_shared<NoKeys>(); });
    if (!provider) fuzz::Fail("cannot build the token validator");

    handler.Logger = logger;
    common::telemetry::Config telemetry;
    telemetry.ServiceName = "proxy";
    telemetry.MetricsEnabled = true;
    telemetry.MetricsPath = "/metrics";
    handler.Telemetry = std::make_shared<common::telemetry::Service>(telemetry, logger, registry);

    auto filter = common::middleware::DefaultAuthConfig();
    filter.AuthProvider = *provider;
    filter.Logger = logger;
    auto users = std::make_shared<proxy::handler::UserHandler>(logger, nullptr, nullptr, nullptr);
    handler.transport = std::make_unique<proxy::handler::Transport>(
        logger, cfg, common::middleware::AuthMiddleware(std::move(filter)), auth, std::move(users));

    router = std::make_unique<common::http::Router>(logger);
    handler.SetupRouter(*router);

    common::http::ServerOptions options;
    options.Addr = "127.0.0.1:0";
    auto proxies = common::http::TrustedProxies::Parse(cfg.TrustedProxies);
    if (!proxies) fuzz::Fail("cannot parse the trusted proxies");
    options.TrustedProxies = std::move(*proxies);
    server = std::make_unique<common::http::Server>(pool, *router, options, logger);

    // The pool's one context runs on the fuzzing thread, within each input's exchange.
    bool listening = false;
    boost::asio::co_spawn(
        io(),
        [&]() -> boost::asio::awaitable<void> {
          if (auto err = co_await server->Listen()) fuzz::Fail(err.Message());
          listening = true;
          co_await server->Serve();
        },
        boost::asio::detached);
    fuzz::RunUntil(io(), listening, std::chrono::seconds(10), "the server did not listen");
    port = server->Port();
  }

  boost::asio::io_context& io() { return pool.Context(0); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and never destroyed: connections the server still holds outlive every input.
  static Front* front = new Front();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto answer = fuzz::Exchange(front->io(), front->port, input, std::chrono::seconds(20));
  if (!answer.empty() && !answer.starts_with("HTTP/1.")) {
    fuzz::Fail("the answer does not begin with a status line: " + answer.substr(0, 64));
  }
  return 0;
}
