/*
 * Runs Node.js programs from the interop folder as child processes, so tests can talk to real MCP
 * peers. Both server classes start their child, wait for the line that says it listens, and send
 * SIGTERM on destruction; `RunInteropScript` instead runs a client script to its end. They all go
 * through `InteropDir` first, so a missing installation fails early with the step to run. What the
 * servers hold is read from outside: from the log of one, and over HTTP from the other.
 */
#include "support/mcp_peers.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "common/json/json.hpp"
#include "support/http_server_test_client.hpp"

namespace quorvex::testing {
namespace {

// Binds to port 0, reads back the port the system picked and closes the socket. The port is free
// only at that moment; another process may take it before the caller's child listens.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string NodePath() {
  // The first executable path wins, in this order; PATH is not searched.
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  throw std::runtime_error("node is not installed; run scripts/install-deps.sh");
}

std::size_t CountOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Moves on by one character after a hit, so overlapping matches count too: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

std::string InteropDir() {
  std::string dir = std::string(QUORVEX_SOURCE_DIR) + "/tests/interop";
  if (!std::filesystem::exists(dir + "/node_modules/@modelcontextprotocol/sdk/package.json") ||
      !std::filesystem::exists(
          dir + "/node_modules/@modelcontextprotocol/server-everything/package.json")) {
    throw std::runtime_error("the pinned MCP peers are not installed in " + dir +
                             "/node_modules; run scripts/install-deps.sh");
  }
  return dir;
}

ReferenceMCPServer::ReferenceMCPServer(int port) {
  const std::string dir = InteropDir();
  // The server picks its port from PORT alone; a port taken between the probe and the listen
  // makes it exit, so a few attempts are made.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A port given by the caller is tried again on each attempt, while 0 probes for a new one each
    // time.
    port_ = port ? port : FreeLoopbackPort();
    ChildProcess::Options o;
    o.args = {NodePath(),
              dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
              "streamableHttp"};
    o.env = {{"PORT", std::to_string(port_)}};
    o.cwd = dir;
    process_ = std::make_unique<ChildProcess>(o);
    // Returning only after this line means a client can connect as soon as the constructor is
    // done.
    if (process_->WaitForOutput("listening on port", std::chrono::seconds(30))) return;
    process_.reset();
  }
  throw std::runtime_error("the reference MCP server did not start");
}

ReferenceMCPServer::~ReferenceMCPServer() {
  if (process_) {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(5));
  }
}

int ReferenceMCPServer::OpenSessions() const {
  // Counts over the output so far: three initialized and one closed leave 2. It depends on the
  // server's exact log wording, so check both phrases when the pinned package changes.
  const std::string out = process_->Stdout();
  return static_cast<int>(CountOf(out, "Session initialized with ID")) -
         static_cast<int>(CountOf(out, "Transport closed for session"));
}

// The script gets the port as an argument and prints the one it listens on, so port 0 needs no
// probe beforehand and no retries.
CounterMCPServer::CounterMCPServer(int port) {
  const std::string dir = InteropDir();
  ChildProcess::Options o;
  o.args = {NodePath(), dir + "/counter_server.mjs", std::to_string(port)};
  o.cwd = dir;
  process_ = std::make_unique<ChildProcess>(o);
  if (!process_->WaitForOutput("listening on ", std::chrono::seconds(30))) {
    throw std::runtime_error("the counter MCP server did not start: " + process_->Stderr());
  }
  const std::string out = process_->Stdout();
  // 13 is the length of "listening on ", and stoi stops at the first non-digit. "listening on
  // 41234" gives 41234.
  port_ = std::stoi(out.substr(out.find("listening on ") + 13));
}

CounterMCPServer::~CounterMCPServer() {
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(5));
}

// Asks the server's /stats over a fresh connection. When the request fails or the body is not a
// JSON object, the fields stay -1, so a test can tell "no answer" from zero sessions; an object
// that lacks a member makes `at` throw instead.
CounterMCPServer::Stats CounterMCPServer::GetStats() const {
  RawHttpClient c(static_cast<std::uint16_t>(port_));
  Stats s;
  if (!c.Send("GET /stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return s;
  auto r = c.Read();
  if (!r) return s;
  auto v = common::json::Parse(r->body);
  if (!v || !v->is_object()) return s;
  const auto& o = v->get_object();
  s.open = static_cast<int>(o.at("open").to_number<int>());
  s.opened = static_cast<int>(o.at("opened").to_number<int>());
  s.closed = static_cast<int>(o.at("closed").to_number<int>());
  return s;
}

ScriptResult RunInteropScript(const std::string& script, const std::vector<std::string>& args,
                              int timeoutSeconds) {
  const std::string dir = InteropDir();
  ChildProcess::Options o;
  o.args = {NodePath(), dir + "/" + script};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = dir;
  ChildProcess p(o);
  ScriptResult r;
  auto status = p.Wait(std::chrono::seconds(timeoutSeconds));
  if (!status) {
    // A script that overruns is killed and waited for, so that its output is read after it ends.
    // The status is then -1, and whatever it printed is still returned.
    p.Signal(SIGKILL);
    p.Wait(std::chrono::seconds(5));
  }
  r.status = status.value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace quorvex::testing
