// Several proxy processes behind nginx, round robin without stickiness, over one Redis (or a
// Redis behind Sentinel) and the platform stand-ins, as scripts/run-balanced.sh starts them; and
// a small MCP client that records every exchange, for the load those tests put on it.
//
// The upstream-session checks (with `mcp.upstream_sessions: per_client_session`, the processes
// share the upstream sessions and a client's GET stream gets what its upstreams send, whichever
// process made the binding) start their setup with `ProxyConfig` holding that setting.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/client.hpp"
#include "support/io_thread.hpp"
#include "support/process.hpp"

namespace quorvex::testing {

struct BalancedOptions {
  int Proxies = 2;
  bool Sentinel = false;
  // "name=host:port" of MCP servers to register in Consul; the demo "toolbox" when empty.
  std::vector<std::string> Upstreams;
  // YAML appended to every proxy's configuration.
  std::string ProxyConfig;
};

class BalancedProxies {
 public:
  explicit BalancedProxies(BalancedOptions options);  // up and behind nginx, or it threw
  ~BalancedProxies();
  BalancedProxies(const BalancedProxies&) = delete;
  BalancedProxies& operator=(const BalancedProxies&) = delete;

  // A value of the script's env file (MCP_URL, TOKEN, REDIS_PORTS, ...).
  std::string Env(const std::string& name) const;
  std::vector<std::string> EnvList(const std::string& name) const;
  const std::string& MCPURL() const { return url_; }
  std::string Token(const std::string& subject, const std::string& group) const;
  // Proxy i's log so far (0-based).
  std::string Log(std::size_t i) const;
  std::size_t Count() const { return EnvList("PROXY_PIDS").size(); }
  void Kill(std::size_t i, int signal);

 private:
  std::unique_ptr<ChildProcess> script_;
  std::map<std::string, std::string> env_;
  std::string url_;
};

// One POST to /mcp as a client sends it, and what came back.
struct MCPExchange {
  std::chrono::steady_clock::time_point start, end;
  int status = 0;       // 0: no answer (transport failure, `error`)
  std::string session;  // the answer's Mcp-Session-Id
  std::string body;
  std::string error;
  // Answered 200 with a JSON-RPC result.
  bool Ok() const { return status == 200 && body.find("\"result\"") != std::string::npos; }
};

// Posts JSON-RPC messages to one MCP URL from a thread of its own.
class MCPPoster {
 public:
  MCPPoster(std::string url, std::string token);
  ~MCPPoster();
  boost::asio::awaitable<MCPExchange> Post(std::string session, std::string body);
  // A new session ("initialize"): its id, empty on failure.
  boost::asio::awaitable<MCPExchange> Initialize();
  TestIoThread& Io() { return io_; }

 private:
  std::string url_;
  std::string token_;
  TestIoThread io_;
  std::unique_ptr<common::http::Client> client_;
};

}  // namespace quorvex::testing
