// The program quorvex-demo-mcp as scripts run it: flags, the "listening on" line, and an orderly
// end on a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "devstack/demo_mcp_test_client.hpp"
#include "support/process.hpp"

namespace quorvex::devstack {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::HasSubstr;
using testing::ListeningURL;
using testing::McpTestClient;
namespace json = boost::json;

TEST(DemoMcpProgram, ServesWithItsFlagsAndStopsOnSignal) {
  // Each signal needs a process of its own, since the first one ends it.
  for (int sig : {SIGINT, SIGTERM}) {
    // Port 0 lets the system choose a free port, so the address has to be read from the program's
    // output. The prefix is passed in the --flag=value form; the call to p_secret_check below
    // works only if that form is understood.
    ChildProcess p({.args = {testing::ProgramPath("quorvex-demo-mcp"), "--port", "0", "--name",
                             "prog", "--sse", "--require-header", "X-Token", "--prefix=p_"}});
    auto url = ListeningURL(p);
    ASSERT_FALSE(url.empty());
    McpTestClient client(url);
    auto r =
        client.Post(McpTestClient::Request(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
    EXPECT_EQ(r.Header.Get("Content-Type"), "text/event-stream");
    EXPECT_EQ(McpTestClient::Message(r).at("result").at("serverInfo").at("name"), "prog");
    std::string session(r.Header.Get("Mcp-Session-Id"));
    auto check =
        client.Call(session, 2, "tools/call", {{"name", "p_secret_check"}}, {{"X-Token", "t"}});
    EXPECT_EQ(testing::ToolText(check), "header X-Token: present");

    p.Signal(sig);
    // Exit code 0 shows that the program handled the signal and ended by itself.
    EXPECT_EQ(p.Wait(10s), 0) << p.Stderr();
  }
}

TEST(DemoMcpProgram, RefusesABadCommandLine) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  for (const auto& c :
       {Case{{"--frobnicate"}, "unknown flag --frobnicate"},
        Case{{"--json", "--sse"}, "exclude each other"},
        Case{{"--mode", "xml"}, "--mode must be json or sse"},
        Case{{"--port", "70000"}, "--port must be between"}, Case{{"--port"}, "needs a value"}}) {
    std::vector<std::string> args{testing::ProgramPath("quorvex-demo-mcp")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess p({.args = args});
    // A bad command line ends with code 2, whereas a start that fails later, as on an occupied
    // port, ends with 1.
    EXPECT_EQ(p.Wait(10s), 2) << c.says;
    EXPECT_THAT(p.Stderr(), HasSubstr(c.says));
  }
}

TEST(DemoMcpProgram, AnOccupiedPortFailsTheStart) {
  ChildProcess first({.args = {testing::ProgramPath("quorvex-demo-mcp"), "--port", "0"}});
  auto url = ListeningURL(first);
  ASSERT_FALSE(url.empty());
  auto port = url.substr(url.rfind(':') + 1);
  ChildProcess second({.args = {testing::ProgramPath("quorvex-demo-mcp"), "--port", port}});
  EXPECT_EQ(second.Wait(10s), 1);
  EXPECT_THAT(second.Stderr(), HasSubstr("already in use"));
}

}  // namespace
}  // namespace quorvex::devstack
