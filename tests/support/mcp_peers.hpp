// MCP software that no one here wrote, run as its users run it: the reference server of the
// official TypeScript SDK (`@modelcontextprotocol/server-everything`) and the SDK's own client,
// both pinned in tests/interop/package.json and installed by scripts/install-deps.sh. Our own
// stand-ins accept whatever we send; these catch what a real peer refuses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quorvex::testing {

// The folder of the pinned npm packages; throws, naming the install step, when they are missing.
std::string InteropDir();

// `@modelcontextprotocol/server-everything` over streamable HTTP on loopback (`port`, or a free
// one when 0), started and listening, or the constructor threw. Stopped when the object goes.
class ReferenceMCPServer {
 public:
  explicit ReferenceMCPServer(int port = 0);
  ~ReferenceMCPServer();
  ReferenceMCPServer(const ReferenceMCPServer&) = delete;
  ReferenceMCPServer& operator=(const ReferenceMCPServer&) = delete;

  // "http://127.0.0.1:<port>"; the MCP endpoint is URL() + "/mcp".
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  ChildProcess& Process() { return *process_; }
  // Sessions open on the server now, told by its own log lines: those it initialized less those
  // it closed.
  int OpenSessions() const;

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// tests/interop/counter_server.mjs, a stateful server built with the SDK's server package whose
// tool "count" counts the calls of each session: on loopback (`port`, or a free one when 0),
// listening, or the constructor threw. Stopped when the object goes.
class CounterMCPServer {
 public:
  explicit CounterMCPServer(int port = 0);
  ~CounterMCPServer();
  CounterMCPServer(const CounterMCPServer&) = delete;
  CounterMCPServer& operator=(const CounterMCPServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  struct Stats {
    int open = -1;    // sessions open now
    int opened = -1;  // sessions ever opened
    int closed = -1;  // sessions ended by their client
  };
  Stats GetStats() const;

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Runs a script of tests/interop (an SDK client) with node and waits for it to end; the exit
// status and its output come back. `args` follow the script's path.
struct ScriptResult {
  int status = -1;
  std::string out;
  std::string err;
};
ScriptResult RunInteropScript(const std::string& script, const std::vector<std::string>& args,
                              int timeoutSeconds = 60);

}  // namespace quorvex::testing
