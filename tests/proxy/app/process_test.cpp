// The program run as a child process: exit statuses and the start/stop sequence.
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/devstack.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"
#include "support/otlp_receiver.hpp"
#include "support/private_redis.hpp"
#include "support/test_env.hpp"

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

// The dependencies the proxy waits for at start: the execution service's health path, Consul,
// Redis (with a password) and Vault.
struct Platform {
  // Config() reads the addresses and `port` when it is called, so a test that wants another port
  // must set it before it builds the text.
  Devstack stack;
  common::redis::testing::PrivateRedis redis{{"--requirepass", "test-password"}};
  TestHTTPServer execution{[](common::http::Router& r) {
    r.GET("/health", [](common::http::RequestContext& c) -> boost::asio::awaitable<void> {
      c.String(200, "OK");
      co_return;
    });
  }};
  // Picked before the child starts, since the test must know where to connect.
  int port = common::redis::testing::FreePort();

  // The server section ends with the port and is followed directly by "redis:"; a test that adds a
  // server key inserts its line just there. The development environment also selects the console
  // log format that the start test looks for.
  std::string Config() const {
    return "environment: development\n"
           "server:\n  host: 127.0.0.1\n  port: " +
           std::to_string(port) +
           "\n"
           "redis:\n  address: " +
           redis.Address() +
           "\n  password: test-password\n"
           "auth:\n  client_id: quorvex-proxy\n  resource_url: http://localhost/mcp\n"
           "  issuer: " +
           stack.Issuer() +
           "\n  audience: [quorvex-proxy]\n"
           "vault:\n  address: " +
           stack.VaultURL() +
           "\n  namespace: quorvex\n"
           "  jwt_role: quorvex-user\n"
           "consul:\n  address: " +
           stack.ConsulURL() +
           "\n"
           "execution_url: http://127.0.0.1:" +
           std::to_string(execution.Port()) + "\n";
  }
};

std::string WriteConfig(const std::string& dir, const std::string& text) {
  std::string path = dir + "/proxy.yaml";
  // The stream is a temporary, closed at the end of the statement, so the text is written out
  // before a child can open the file. A second call with the same directory replaces the first
  // text.
  std::ofstream(path) << text;
  return path;
}

ChildProcess Start(std::vector<std::string> args, const std::string& cwd) {
  // The program's path becomes the first argument. The working directory matters as well: the
  // fallback configuration is looked up relative to it.
  args.insert(args.begin(), ProgramPath("quorvex-proxy"));
  return ChildProcess({args, {}, {}, cwd});
}

// The service manager's end of the notification protocol: a datagram socket whose path goes to
// the child in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& dir) : path_(dir + "/notify") {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most one byte less than the field is copied; as `addr` starts zeroed, the path stays
    // terminated.
    path_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    // The socket is bound in the constructor, so a test that builds it before the child has a
    // queue ready for the very first message.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "cannot bind " << path_;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& path() const { return path_; }

  // The messages received until one contains `text` (included), or all received until the
  // timeout.
  std::vector<std::string> Until(const std::string& text, std::chrono::milliseconds timeout) {
    std::vector<std::string> got;
    // One deadline for the whole call: messages without the text use up the time and do not extend
    // it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // The remaining time is tested before poll, because a negative timeout would make poll wait
      // without end. A timeout or a poll error returns what has arrived so far, possibly nothing.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buf[4096];
      // A datagram socket keeps message boundaries, so one recv yields one whole notification, up
      // to the buffer's size.
      auto n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) continue;
      got.emplace_back(buf, static_cast<std::size_t>(n));
      if (got.back().find(text) != std::string::npos) return got;
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A loopback TCP listener that nobody should connect to.
class Listener {
 public:
  Listener() {
    // Non-blocking, so that accept in Connected returns at once when nobody has connected.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in `addr` is 0, so the kernel picks a free one; getsockname then writes the chosen
    // port back into `addr`.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Whether a connection is waiting to be accepted.
  bool Connected() const {
    // The kernel completes connections to a listening socket without an accept. An attempt
    // therefore waits in the backlog and can still be found here after the child has ended. Each
    // call takes one waiting connection off the queue.
    int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Process, UnknownOptionPrintsUsageAndExitsTwo) {
  auto dir = MakeTempDir();
  auto p = Start({"-nosuch"}, dir);
  // Status 2 sets a wrong command line apart from a wrong configuration, which ends with 1.
  EXPECT_EQ(p.Wait(10s), 2);
  EXPECT_NE(p.Stderr().find("flag provided but not defined: -nosuch"), std::string::npos);
  EXPECT_NE(p.Stderr().find("Path to configuration file"), std::string::npos);
}

TEST(Process, MissingClientIdExitsOneWithTheValidationText) {
  auto dir = MakeTempDir();
  // The resource URL and the Vault settings are missing too, yet the client id is the one
  // reported: at a start, validation stops at its first error.
  std::string text = "server:\n  port: 8080\nredis:\n  address: a:1\n  password: test-password\n";
  auto p = Start({"-config", WriteConfig(dir, text)}, dir);
  EXPECT_EQ(p.Wait(10s), 1);
  auto err = p.Stderr();
  EXPECT_NE(err.find("\"msg\":\"failed to load configuration\""), std::string::npos) << err;
  EXPECT_NE(err.find("config validation failed: auth client id is required"), std::string::npos)
      << err;
  // The password stands in the rejected file, so an error text that quoted the file would leak it.
  EXPECT_EQ(err.find("test-password"), std::string::npos);
}

TEST(Process, MetricsPathThatTheRouterCannotTakeIsRefusedWithTheOtherSettings) {
  // One path without the leading slash and two that collide with paths the proxy serves.
  for (const char* path : {"metrics", "/health", "/v1/user/tools"}) {
    auto dir = MakeTempDir();
    // Everything else that validation requires is present, so the metrics path is the sole reason
    // for the exit.
    std::string text =
        "server:\n  port: 8080\nredis:\n  address: a:1\n  password: p\n"
        "auth:\n  client_id: c\n  resource_url: http://localhost/mcp\n"
        "vault:\n  address: http://127.0.0.1:1\n  namespace: q\n"
        "telemetry:\n  metrics_path: " +
        std::string(path) + "\n";
    auto p = Start({"-config", WriteConfig(dir, text)}, dir);
    EXPECT_EQ(p.Wait(10s), 1) << path;
    auto err = p.Stderr();
    EXPECT_NE(err.find("\"msg\":\"failed to load configuration\""), std::string::npos) << err;
    EXPECT_NE(err.find("config validation failed: invalid telemetry metrics path"),
              std::string::npos)
        << err;
  }
}

TEST(Process, ValidConfigurationStartsServesAndStopsInOrderOnSigterm) {
  Platform platform;
  auto dir = MakeTempDir();
  auto p = Start({"-config=" + WriteConfig(dir, platform.Config())}, dir);
  ASSERT_TRUE(p.WaitForOutput("Starting proxy server", 60s)) << p.Stdout() << p.Stderr();
  // The listener comes up right after; /health answers without a token.
  std::optional<RawResponse> health;
  // The log line comes before the listener, so the first connections may be refused. Up to 100
  // tries with 50 ms between them allow about 5 seconds, each on a new client.
  for (int i = 0; i < 100 && !health; ++i) {
    RawHttpClient c(static_cast<std::uint16_t>(platform.port));
    if (c.Connected() && c.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")) health = c.Read();
    if (!health) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "OK");
  p.Signal(SIGTERM);
  // The wait comes before the output is read, so the shutdown lines are complete when their order
  // is checked below.
  ASSERT_EQ(p.Wait(30s), 0) << p.Stdout() << p.Stderr();
  auto out = p.Stdout();
  // Development console format: tab-separated, not JSON.
  auto line_start = out.rfind('\n', out.find("Initializing Proxy Application"));
  // rfind gives npos when the text is on the very first line, which then begins at 0; otherwise
  // the line begins one past the newline found.
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  EXPECT_NE(out[line_start], '{');
  EXPECT_NE(out.find('\t', line_start), std::string::npos);
  std::vector<std::string> order = {
      "Initializing Proxy Application",  "Proxy Application initialized successfully",
      "Received shutdown signal",        "terminated",
      "Shutting down proxy application", "Proxy application shutdown completed successfully"};
  // The search for each text resumes where the previous one was found, so a text that appears just
  // earlier in the output fails. Two texts may share a line, as the signal message and the
  // signal's name can.
  size_t pos = 0;
  for (const auto& s : order) {
    auto at = out.find(s, pos);
    ASSERT_NE(at, std::string::npos) << s << "\n" << out;
    pos = at;
  }
}

TEST(Process, CheckConfigListsEveryErrorAndTouchesNoPeer) {
  // Every peer address is a listener of the test, which must see no connection.
  Listener redis, vault, consul, execution;
  // `extra` follows the port directly and must be indented by two spaces, so that its keys belong
  // to the server section.
  auto config = [&](const std::string& extra) {
    return "server:\n  port: 8080\n" + extra +
           "redis:\n  address: 127.0.0.1:" + std::to_string(redis.port()) +
           "\n  password: p\n"
           "auth:\n  client_id: c\n  resource_url: http://localhost/mcp\n"
           "vault:\n  address: http://127.0.0.1:" +
           std::to_string(vault.port()) +
           "\n  namespace: q\n"
           "consul:\n  address: 127.0.0.1:" +
           std::to_string(consul.port()) +
           "\nexecution_url: http://127.0.0.1:" + std::to_string(execution.port()) + "\n";
  };
  auto dir = MakeTempDir();
  // Two durations that cannot be read and one value out of range. The summary's count of 3 below
  // shows that the check went past the first error and found no others.
  auto bad = Start({"-check-config", WriteConfig(dir, config("  read_timeout: 30 seconds\n"
                                                             "  shutdown_grace: tomorrow\n"
                                                             "  max_connections: -5\n"))},
                   dir);
  EXPECT_EQ(bad.Wait(10s), 1);
  auto err = bad.Stderr();
  EXPECT_NE(err.find("error: configuration key server.read_timeout: cannot convert"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("error: configuration key server.shutdown_grace"), std::string::npos) << err;
  EXPECT_NE(err.find("error: invalid server.max_connections: -5"), std::string::npos) << err;
  EXPECT_NE(err.find("is invalid: 3 errors"), std::string::npos) << err;
  // Errors go to standard error; standard output is kept for the verdict on a valid file.
  EXPECT_EQ(bad.Stdout(), "");

  // Built without Start, which passes no environment. The file at the same path is rewritten here,
  // which is possible because the first child has already ended.
  auto good =
      ChildProcess({{ProgramPath("quorvex-proxy"), "-check-config=" + WriteConfig(dir, config(""))},
                    {{"MCP_SERVER_PRT", "1"}},
                    {},
                    dir});
  EXPECT_EQ(good.Wait(10s), 0) << good.Stderr();
  EXPECT_NE(good.Stdout().find("configuration " + dir + "/proxy.yaml is valid"), std::string::npos);
  // A misspelled variable is worth a warning but does not fail the check: the status above is
  // still 0.
  EXPECT_NE(good.Stderr().find("warning: MCP_SERVER_PRT sets the unknown setting server.prt"),
            std::string::npos)
      << good.Stderr();

  // Asked after both children have ended, so a connection made at any moment of either run would
  // be waiting in a backlog.
  for (auto* peer : {&redis, &vault, &consul, &execution}) EXPECT_FALSE(peer->Connected());
}

TEST(Process, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  Platform platform;
  auto dir = MakeTempDir();
  // Must exist before the child starts, or its first status message would have nowhere to go.
  NotifySocket manager(dir);
  ChildProcess p({{ProgramPath("quorvex-proxy"), "-config", WriteConfig(dir, platform.Config())},
                  {{"NOTIFY_SOCKET", manager.path()}},
                  {},
                  dir});
  auto start = manager.Until("READY=1", 60s);
  ASSERT_FALSE(start.empty()) << p.Stdout() << p.Stderr();
  // Until also returns on a timeout, with whatever came; the last message has to be tested to know
  // that readiness was really announced.
  ASSERT_NE(start.back().find("READY=1"), std::string::npos) << p.Stdout() << p.Stderr();
  // The first message of all must be the waiting status: a start that takes long tells what it is
  // waiting for before it is ready.
  EXPECT_NE(start.front().find("STATUS=Waiting for the execution service"), std::string::npos)
      << start.front();
  // Ready means listening: the first try answers.
  RawHttpClient c(static_cast<std::uint16_t>(platform.port));
  // No retry loop here, unlike the other tests: a refused first connection would mean that
  // readiness was announced too early.
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto health = c.Read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  p.Signal(SIGTERM);
  auto stop = manager.Until("STOPPING=1", 30s);
  ASSERT_FALSE(stop.empty());
  // The whole stop's default bound, server.shutdown_timeout (20 s).
  EXPECT_NE(stop.back().find("STOPPING=1"), std::string::npos) << stop.back();
  // 20 s in microseconds: 20 * 1,000,000 = 20000000. It has to be in the same datagram as
  // STOPPING=1, since both are looked for in the last message.
  EXPECT_NE(stop.back().find("EXTEND_TIMEOUT_USEC=20000000"), std::string::npos) << stop.back();
  EXPECT_EQ(p.Wait(30s), 0) << p.Stdout() << p.Stderr();
}

TEST(Process, APortInUseEndsTheStartAndIsNeverReported) {
  Platform platform;
  Listener taken;
  // The listener holds this port for the whole test, so the child's bind must fail. Set before
  // Config() puts the port into the text.
  platform.port = taken.port();
  auto dir = MakeTempDir();
  NotifySocket manager(dir);
  ChildProcess p({{ProgramPath("quorvex-proxy"), "-config", WriteConfig(dir, platform.Config())},
                  {{"NOTIFY_SOCKET", manager.path()}},
                  {},
                  dir});
  EXPECT_EQ(p.Wait(60s), 1) << p.Stdout() << p.Stderr();
  // Both streams are joined, so the test does not depend on which of them carries the failure.
  auto out = p.Stdout() + p.Stderr();
  EXPECT_NE(out.find("Failed to start proxy server"), std::string::npos) << out;
  EXPECT_NE(out.find("bind: Address already in use"), std::string::npos) << out;
  // The child has ended, so whatever it sent is already queued and a short wait is enough. Other
  // messages are allowed, but none may announce readiness.
  for (const auto& m : manager.Until("READY=1", 100ms)) {
    EXPECT_EQ(m.find("READY=1"), std::string::npos) << m;
  }
}

// A collector that takes spans and never answers: the stop still ends within its one bound,
// rather than the grace period and then the flush's own 30 seconds.
TEST(Process, TheWholeStopEndsWithinItsBound) {
  Platform platform;
  OTLPReceiver collector;
  // Longer than the 7 s allowed below, so the stop cannot pass by simply waiting for the
  // collector's answer.
  collector.SetDelay(12s);
  auto dir = MakeTempDir();
  auto config = platform.Config();
  // The first "redis:" in the text is the section right after server, so the indented line put
  // before it becomes the last key of server.
  config.insert(config.find("redis:"), "  shutdown_timeout: 3s\n");
  config += "telemetry:\n  tracing_enabled: true\n  otlp_endpoint: " + collector.Endpoint() + "\n";
  auto p = Start({"-config=" + WriteConfig(dir, config)}, dir);
  ASSERT_TRUE(p.WaitForOutput("Starting proxy server", 60s)) << p.Stdout() << p.Stderr();
  // A request with a span to export at the stop.
  std::optional<RawResponse> answer;
  for (int i = 0; i < 100 && !answer; ++i) {
    RawHttpClient c(static_cast<std::uint16_t>(platform.port));
    if (c.Connected() && c.Send("GET /v1/user/profile HTTP/1.1\r\nHost: x\r\n\r\n")) {
      answer = c.Read();
    }
    if (!answer) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answer);
  // Without a token the request is refused, but it has been handled, and that is enough to leave a
  // span.
  EXPECT_EQ(answer->status, 401);

  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  // The flush that cannot finish is reported: exit status 1.
  EXPECT_EQ(p.Wait(20s), 1) << p.Stdout() << p.Stderr();
  // The bound is 3 s; 4 s more leave room for a slow machine. The default grace period of 10 s or
  // the collector's 12 s would both go past it.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 7s) << p.Stdout();
  EXPECT_NE(p.Stdout().find("Error shutting down telemetry"), std::string::npos) << p.Stdout();
}

TEST(Process, FallbackFileIsUsedWhenTheDefaultPathIsMissing) {
  Platform platform;
  auto dir = MakeTempDir();
  ASSERT_EQ(system(("mkdir -p " + dir + "/docker").c_str()), 0);
  // The place where the program looks for the example, relative to the child's working directory.
  // The child gets no arguments, so nothing else names a file.
  std::ofstream(dir + "/docker/proxy.example.yaml") << platform.Config();
  auto p = Start({}, dir);
  ASSERT_TRUE(p.WaitForOutput("Proxy Application initialized successfully", 60s))
      << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stderr().find("User config file not found, falling back to example"),
            std::string::npos);
  // SIGINT must lead to the same orderly stop as SIGTERM; the log names it "interrupt", where the
  // other test finds "terminated".
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(30s), 0);
  EXPECT_NE(p.Stdout().find("interrupt"), std::string::npos);
}

}  // namespace
}  // namespace quorvex::testing
