/*
 * Binds a demo server's routes to an HTTP listener and runs it in the background. The constructor
 * only wires routes; Start creates the listener, waits until it is bound and then spawns the
 * serving loop, so an address error reaches the caller directly. Stop has to finish before
 * destruction, because the loop holds a raw pointer to the server.
 */
#include "tools/devstack/demo_mcp_host.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/utils/host_port.hpp"

namespace quorvex::devstack {

namespace asio = boost::asio;
namespace logger = common::logger;

DemoMcpHost::DemoMcpHost(common::runtime::IoPool& pool, DemoMcpOptions options,
                         logger::Logger logger)
    : pool_(pool),
      logger_(logger),
      mcp_(std::move(options), logger),
      router_(logger.Named("router")) {
  mcp_.RegisterRoutes(router_);
}

DemoMcpHost::~DemoMcpHost() = default;

asio::awaitable<common::Error> DemoMcpHost::Start(std::string addr) {
  auto split = common::utils::SplitHostPort(addr);
  // An address that cannot be split only affects the URL here; the listener still gets the text as
  // written.
  const std::string host = split ? std::string(split->host) : std::string();
  url_host_ = host.empty() || host == "0.0.0.0" || host == "::" ? "127.0.0.1" : host;
  // An IPv6 host needs brackets before a port can follow: "::1" becomes "[::1]".
  if (url_host_.find(':') != std::string::npos) url_host_ = "[" + url_host_ + "]";

  common::http::ServerOptions options;
  options.Addr = std::move(addr);
  server_ = std::make_unique<common::http::Server>(pool_, router_, options, logger_);
  if (auto err = co_await server_->Listen()) co_return err;
  common::runtime::Spawn(
      co_await asio::this_coro::executor,
      [](common::http::Server* server, logger::Logger log) -> asio::awaitable<void> {
        auto err = co_await server->Serve();
        // ErrServerClosed is the normal end after Stop, so it is not logged.
        if (err && !common::Is(err, common::http::ErrServerClosed)) {
          log.Error("Demo MCP server stopped serving", {logger::Err(err)});
        }
      }(server_.get(), logger_));
  co_return common::Error();
}

asio::awaitable<void> DemoMcpHost::Stop(common::Nanos grace) {
  if (!server_) co_return;
  auto background = common::Context::Background();
  if (co_await server_->Stop(background.WithTimeout(grace))) {
    // Requests still running were cut; wait for their connections to wind down.
    co_await server_->Stop(background.WithTimeout(std::chrono::seconds(5)));
  }
}

std::uint16_t DemoMcpHost::Port() const {
  return server_ ? server_->Port() : 0;
}

std::string DemoMcpHost::URL() const {
  return fmt::format("http://{}:{}", url_host_, Port());
}

}  // namespace quorvex::devstack
