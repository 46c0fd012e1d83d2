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

// `@modelcontextprotocol/server-everything` over streamable HTTP on a free loopback port, started
// and listening, or the constructor threw. Stopped when the object goes.
class ReferenceMCPServer {
 public:
  ReferenceMCPServer();
  ~ReferenceMCPServer();
  ReferenceMCPServer(const ReferenceMCPServer&) = delete;
  ReferenceMCPServer& operator=(const ReferenceMCPServer&) = delete;

  // "http://127.0.0.1:<port>"; the MCP endpoint is URL() + "/mcp".
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ChildProcess& Process() { return *process_; }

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
