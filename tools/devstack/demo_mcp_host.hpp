// One demo MCP server with its own listener, run on a caller's I/O pool: what the program
// quorvex-demo-mcp, the execution service and the tests start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/errors/error.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/logger/logger.hpp"
#include "common/runtime/io_pool.hpp"
#include "tools/devstack/demo_mcp_server.hpp"

namespace quorvex::devstack {

class DemoMcpHost {
 public:
  // The pool must outlive the host.
  DemoMcpHost(common::runtime::IoPool& pool, DemoMcpOptions options,
              common::logger::Logger logger = common::logger::Logger::Nop());
  ~DemoMcpHost();
  DemoMcpHost(const DemoMcpHost&) = delete;
  DemoMcpHost& operator=(const DemoMcpHost&) = delete;

  // Binds `addr` ("127.0.0.1:0" picks a free port) and serves from the calling coroutine's
  // executor, which must be one of the pool's. Fails with the listener's error ("address
  // already in use").
  boost::asio::awaitable<common::Error> Start(std::string addr);
  // Stops serving: requests in flight get `grace` to finish and are then cut. Returns once every
  // connection has ended, so the host can be destroyed afterwards.
  boost::asio::awaitable<void> Stop(common::Nanos grace);

  std::uint16_t Port() const;
  // "http://<host>:<port>", the base URL that clients append "/mcp" and "/health" to; a
  // wildcard listen address is given as 127.0.0.1.
  std::string URL() const;
  const DemoMcpOptions& Options() const { return mcp_.Options(); }

 private:
  common::runtime::IoPool& pool_;
  common::logger::Logger logger_;
  DemoMcpServer mcp_;
  common::http::Router router_;
  std::unique_ptr<common::http::Server> server_;
  std::string url_host_;
};

}  // namespace quorvex::devstack
