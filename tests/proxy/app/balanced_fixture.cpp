/*
 * Starts the balanced proxy setup through a shell script and gives tests a handle on it, plus a
 * small HTTP client to load it. The constructor blocks until the script announces an env file,
 * then loads that file into a map from which the URL, ports, pids and log paths are read. Tokens
 * come from a second script, run synchronously. The poster sends its requests as coroutines, which
 * callers run on its own I/O thread.
 */
#include "balanced_fixture.hpp"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_env.hpp"

namespace quorvex::testing {

namespace {

using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blocks until the command closes its output. Trailing newlines are cut so that a token can go
// straight into a header; a failed popen gives an empty string.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

BalancedProxies::BalancedProxies(BalancedOptions options) {
  std::vector<std::string> args = {"/bin/bash",
                                   std::string(QUORVEX_SOURCE_DIR) + "/scripts/run-balanced.sh",
                                   "--no-build", "--proxies", std::to_string(options.Proxies)};
  if (options.Sentinel) args.push_back("--sentinel");
  for (const auto& u : options.Upstreams) args.insert(args.end(), {"--upstream", u});
  if (!options.ProxyConfig.empty()) {
    const std::string path = MakeTempDir() + "/proxy-extra.yaml";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // script starts.
    std::ofstream(path) << options.ProxyConfig;
    args.insert(args.end(), {"--proxy-config", path});
  }
  script_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{.args = args, .env = {{"QUORVEX_BUILD_DIR", QUORVEX_BINARY_DIR}}});
  if (!script_->WaitForOutput("balanced: ready ", 180s)) {
    throw std::runtime_error("run-balanced.sh did not come up:\n" + script_->Stdout() +
                             script_->Stderr());
  }
  const std::string out = script_->Stdout();
  // The env file's path is the rest of the ready line: "balanced: ready /tmp/x/env" gives
  // "/tmp/x/env".
  auto at = out.find("balanced: ready ") + std::string("balanced: ready ").size();
  const std::string env_file = out.substr(at, out.find('\n', at) - at);
  std::istringstream lines(ReadFile(env_file));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=', so a value may hold more of them: A="b=c" is stored as A with b=c.
    // Lines without '=' are skipped, and a repeated name keeps its last value.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    env_[line.substr(0, eq)] = value;
  }
  url_ = Env("MCP_URL");
}

BalancedProxies::~BalancedProxies() {
  script_->Signal(SIGTERM);
  // SIGTERM can be handled by the script, SIGKILL can't, hence the long wait before it.
  if (!script_->Wait(60s)) script_->Signal(SIGKILL);
}

std::string BalancedProxies::Env(const std::string& name) const {
  auto it = env_.find(name);
  return it == env_.end() ? std::string() : it->second;
}

// Splits on whitespace; an unknown name gives an empty list.
std::vector<std::string> BalancedProxies::EnvList(const std::string& name) const {
  std::istringstream in(Env(name));
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string BalancedProxies::Token(const std::string& subject, const std::string& group) const {
  return RunCommand(std::string(QUORVEX_SOURCE_DIR) + "/scripts/token.sh --idp '" + Env("IDP_URL") +
                    "' --sub '" + subject + "' --group '" + group + "'");
}

// Reads the file anew on each call, so polling sees new lines. An index past the list throws
// std::out_of_range.
std::string BalancedProxies::Log(std::size_t i) const {
  return ReadFile(EnvList("PROXY_LOGS").at(i));
}

void BalancedProxies::Kill(std::size_t i, int signal) {
  ::kill(std::stoi(EnvList("PROXY_PIDS").at(i)), signal);
}

MCPPoster::MCPPoster(std::string url, std::string token)
    : url_(std::move(url)),
      token_(std::move(token)),
      client_(std::make_unique<common::http::Client>(
          common::http::ClientOptions{.Timeout = std::chrono::seconds(30)})) {}

MCPPoster::~MCPPoster() {
  // The client goes before the thread whose io_context it used.
  io_.Run([](std::unique_ptr<common::http::Client> c) -> boost::asio::awaitable<void> {
    c.reset();
    co_return;
  }(std::move(client_)));
}

// Reads url_ and token_ from the poster, which must therefore outlive the coroutine.
boost::asio::awaitable<MCPExchange> MCPPoster::Post(std::string session, std::string body) {
  MCPExchange x;
  x.start = std::chrono::steady_clock::now();
  common::http::ClientRequest req{.Method = "POST", .URL = url_, .Body = std::move(body)};
  req.Header.Set("Authorization", "Bearer " + token_);
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", "application/json, text/event-stream");
  if (!session.empty()) req.Header.Set("Mcp-Session-Id", session);
  auto r = co_await client_->Do(common::Context::Background(), std::move(req));
  // Taken before the error check, so failed calls have a duration too; their status stays 0.
  x.end = std::chrono::steady_clock::now();
  if (!r.ok()) {
    x.error = r.error().Message();
    co_return x;
  }
  x.status = r->StatusCode;
  x.session = std::string(r->Header.Get("Mcp-Session-Id"));
  x.body = std::move(r->Body);
  co_return x;
}

boost::asio::awaitable<MCPExchange> MCPPoster::Initialize() {
  co_return co_await Post("", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
}

}  // namespace quorvex::testing
