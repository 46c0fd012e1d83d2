// The program run as a child process: exit statuses and the start/stop sequence.
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/test_env.hpp"

namespace quorvex::testing {
namespace {

using namespace std::chrono_literals;

const char* kValidConfig = R"(environment: development
server:
  host: 127.0.0.1
  port: 18080
redis:
  address: 127.0.0.1:6379
  password: test-password
auth:
  client_id: quorvex-proxy
  resource_url: http://localhost:18080/mcp
  issuer: http://127.0.0.1:1/realms/quorvex
  audience: [quorvex-proxy]
vault:
  address: http://127.0.0.1:8200
  namespace: quorvex
)";

std::string WriteConfig(const std::string& dir, const std::string& text) {
  std::string path = dir + "/proxy.yaml";
  std::ofstream(path) << text;
  return path;
}

ChildProcess Start(std::vector<std::string> args, const std::string& cwd) {
  args.insert(args.begin(), ProgramPath("quorvex-proxy"));
  return ChildProcess({args, {}, {}, cwd});
}

TEST(Process, UnknownOptionPrintsUsageAndExitsTwo) {
  auto dir = MakeTempDir();
  auto p = Start({"-nosuch"}, dir);
  EXPECT_EQ(p.Wait(10s), 2);
  EXPECT_NE(p.Stderr().find("flag provided but not defined: -nosuch"), std::string::npos);
  EXPECT_NE(p.Stderr().find("Path to configuration file"), std::string::npos);
}

TEST(Process, MissingClientIdExitsOneWithTheValidationText) {
  auto dir = MakeTempDir();
  std::string text = kValidConfig;
  text.replace(text.find("  client_id: quorvex-proxy\n"), 26, "");
  auto p = Start({"-config", WriteConfig(dir, text)}, dir);
  EXPECT_EQ(p.Wait(10s), 1);
  auto err = p.Stderr();
  EXPECT_NE(err.find("\"msg\":\"failed to load configuration\""), std::string::npos) << err;
  EXPECT_NE(err.find("config validation failed: auth client id is required"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("test-password"), std::string::npos);
}

TEST(Process, ValidConfigurationStartsAndStopsInOrderOnSigterm) {
  auto dir = MakeTempDir();
  auto p = Start({"-config=" + WriteConfig(dir, kValidConfig)}, dir);
  ASSERT_TRUE(p.WaitForOutput("Proxy Application initialized successfully", 30s))
      << p.Stdout() << p.Stderr();
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(30s), 0) << p.Stdout() << p.Stderr();
  auto out = p.Stdout();
  // Development console format: tab-separated, not JSON.
  auto line_start = out.rfind('\n', out.find("Initializing Proxy Application"));
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  EXPECT_NE(out[line_start], '{');
  EXPECT_NE(out.find('\t', line_start), std::string::npos);
  std::vector<std::string> order = {
      "Initializing Proxy Application",  "Proxy Application initialized successfully",
      "Received shutdown signal",        "terminated",
      "Shutting down proxy application", "Proxy application shutdown completed successfully"};
  size_t pos = 0;
  for (const auto& s : order) {
    auto at = out.find(s, pos);
    ASSERT_NE(at, std::string::npos) << s << "\n" << out;
    pos = at;
  }
}

TEST(Process, FallbackFileIsUsedWhenTheDefaultPathIsMissing) {
  auto dir = MakeTempDir();
  ASSERT_EQ(system(("mkdir -p " + dir + "/docker").c_str()), 0);
  std::ofstream(dir + "/docker/proxy.example.yaml") << kValidConfig;
  auto p = Start({}, dir);
  ASSERT_TRUE(p.WaitForOutput("Proxy Application initialized successfully", 30s))
      << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stderr().find("User config file not found, falling back to example"),
            std::string::npos);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(30s), 0);
  EXPECT_NE(p.Stdout().find("interrupt"), std::string::npos);
}

}  // namespace
}  // namespace quorvex::testing
