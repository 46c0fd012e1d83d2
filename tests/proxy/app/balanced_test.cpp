// Proxy processes behind nginx, round robin, no stickiness (scripts/run-balanced.sh): a client
// session serves on every process, an elicitation asked through one is answered through another,
// each lifecycle event is handled by one process of the group, a process killed under load loses
// no session, and a Redis failover under load keeps the sessions. Figures are printed.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "balanced_fixture.hpp"
#include "common/json/json.hpp"
#include "support/mcp_peers.hpp"
#include "support/run_sync.hpp"

namespace quorvex::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// POST /mcp answers in a proxy's log, by status.
std::size_t Answered(const std::string& log, int status) {
  std::regex line("Request completed[^\n]*\"method\":\"POST\",\"path\":\"/mcp\",\"status\":" +
                  std::to_string(status) + "\\b");
  return std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

const std::string kToolsList = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

// The official SDK client through the balancer, against the SDK's reference server: initialize,
// lists, calls and an elicitation, every request on the next process in turn.
TEST(Balanced, SDKClientSessionAndElicitationServeOnEitherProcess) {
  ReferenceMCPServer everything;
  BalancedProxies lb({.Proxies = 2, .Upstreams = {"everything=" + everything.URL().substr(7)}});
  auto r = RunInteropScript("sdk_client.mjs",
                            {lb.MCPURL(), lb.Token("alice", "developers"), "everything", "accept"});
  auto out = common::json::Parse(r.out);
  ASSERT_TRUE(out.ok() && out->is_object()) << r.out << r.err;
  EXPECT_EQ(out->at("ok"), true) << r.out;
  EXPECT_TRUE(out->at("errors").as_array().empty()) << r.out;
  EXPECT_NE(common::json::Marshal(out->at("elicited")).find("Name: Ann Example"), std::string::npos)
      << r.out;

  // Both processes served the session; the question was asked through one and its answer came in
  // through the other.
  const std::string logs[] = {lb.Log(0), lb.Log(1)};
  int asked = -1, acknowledged = -1;
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(Answered(logs[i], 200), 2u) << "proxy " << i << " served no part of the session";
    if (logs[i].find("Received elicitation request from MCP server") != std::string::npos)
      asked = i;
    if (logs[i].find("Sent client answer to MCP server") != std::string::npos) acknowledged = i;
  }
  ASSERT_NE(asked, -1);
  ASSERT_NE(acknowledged, -1);
  EXPECT_NE(asked, acknowledged) << "question and answer went through the same process";
}

// With bound upstream sessions the processes share the client session's upstream session, and the
// client's GET stream, held by one process, gets what the reference server sends on its own stream
// although the binding was made through the other: the SDK client POSTs to process 0 and holds its
// stream on process 1.
TEST(Balanced, BoundUpstreamSessionIsSharedAndItsStreamReachesTheOtherProcess) {
  ReferenceMCPServer everything;
  BalancedProxies lb({.Proxies = 2,
                      .Upstreams = {"everything=" + everything.URL().substr(7)},
                      .ProxyConfig = "mcp:\n  upstream_sessions: per_client_session\n"});
  const auto ports = lb.EnvList("PROXY_PORTS");
  ASSERT_EQ(ports.size(), 2u);
  auto mcp = [&](int i) { return "http://127.0.0.1:" + ports[i] + "/mcp"; };
  auto r = RunInteropScript("sdk_client.mjs",
                            {mcp(0), lb.Token("alice", "developers"), "stream", mcp(1)}, 120);
  auto out = common::json::Parse(r.out);
  ASSERT_TRUE(out.ok() && out->is_object()) << r.out << r.err;
  EXPECT_EQ(out->at("ok"), true) << r.out;
  EXPECT_TRUE(out->at("errors").as_array().empty()) << r.out;
  EXPECT_NE(common::json::Marshal(out->at("roots")).find("file:///interop/root"), std::string::npos)
      << r.out;
  EXPECT_GT(out->at("logs").to_number<int>(), 0) << r.out;
  ASSERT_FALSE(out->at("updates").as_array().empty()) << r.out;
  EXPECT_EQ(out->at("updates").at(0), out->at("subscribed")) << r.out;

  const std::string logs[] = {lb.Log(0), lb.Log(1)};
  EXPECT_EQ(Occurrences(logs[0], "Bound upstream session"), 1u) << logs[0];
  EXPECT_EQ(Occurrences(logs[1], "Bound upstream session"), 0u) << logs[1];
  EXPECT_NE(logs[1].find("Relaying MCP server stream"), std::string::npos) << logs[1];
  // One upstream session for the client session; discovery's listings ended theirs.
  EXPECT_EQ(everything.OpenSessions(), 1);
}

TEST(Balanced, EachLifecycleEventIsHandledByOneProcessOfTheGroup) {
  BalancedProxies lb({.Proxies = 3});
  TestIoThread io;
  common::http::Client http;
  constexpr int kServers = 6;
  for (int i = 0; i < kServers; ++i) {
    const std::string name = "evt" + std::to_string(i);
    auto started = io.Run([&]() -> asio::awaitable<common::Result<common::http::ClientResponse>> {
      common::http::ClientRequest req{.Method = "POST", .URL = lb.Env("EXEC_URL") + "/servers"};
      req.Header.Set("Content-Type", "application/json");
      req.Body = R"({"name":")" + name + R"(","id":"srv-)" + name + R"(","mode":"json"})";
      co_return co_await http.Do(common::Context::Background(), std::move(req));
    }());
    ASSERT_TRUE(started.ok() && started->StatusCode / 100 == 2)
        << (started.ok() ? started->Body : started.error().Message());
  }
  const std::string marker = "Handling server start event";
  auto handled = [&](const std::string& name) {
    std::size_t n = 0;
    for (std::size_t p = 0; p < lb.Count(); ++p) {
      std::istringstream lines(lb.Log(p));
      for (std::string line; std::getline(lines, line);) {
        n += line.find(marker) != std::string::npos &&
             line.find("\"" + name + "\"") != std::string::npos;
      }
    }
    return n;
  };
  for (auto until = Clock::now() + 20s; Clock::now() < until;) {
    bool all = true;
    for (int i = 0; i < kServers; ++i) all = all && handled("evt" + std::to_string(i)) > 0;
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);  // a second delivery would show by now
  std::set<std::size_t> processes;
  for (int i = 0; i < kServers; ++i) {
    EXPECT_EQ(handled("evt" + std::to_string(i)), 1u) << "evt" << i;
  }
  for (std::size_t p = 0; p < lb.Count(); ++p) {
    if (Occurrences(lb.Log(p), marker) > 0) processes.insert(p);
  }
  std::cout << "lifecycle: " << kServers << " start events handled by " << processes.size()
            << " of " << lb.Count() << " processes, each once" << std::endl;
}

// Writers open sessions and list tools in them through the balancer while one process is killed:
// requests it held fail at once (nginx's 502), nothing hangs, and every session opened before or
// after the kill still serves.
TEST(Balanced, AProcessKilledUnderLoadLosesNoSession) {
  BalancedProxies lb({.Proxies = 2});
  MCPPoster poster(lb.MCPURL(), lb.Token("alice", "developers"));
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<MCPExchange> calls;
  std::vector<std::string> sessions;
  auto worker = [&]() -> asio::awaitable<void> {
    std::string session;
    for (int i = 0; !stop; ++i) {
      MCPExchange x = session.empty() || i % 20 == 0 ? co_await poster.Initialize()
                                                     : co_await poster.Post(session, kToolsList);
      std::lock_guard lock(mu);
      if (x.Ok() && !x.session.empty() && x.session != session) {
        session = x.session;
        sessions.push_back(session);
      }
      calls.push_back(std::move(x));
    }
  };
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 8; ++w) workers.push_back(Launch(poster.Io().io(), worker()));
  std::this_thread::sleep_for(2s);
  const auto killed = Clock::now();
  lb.Kill(0, SIGKILL);
  std::this_thread::sleep_for(3s);
  stop = true;
  const auto stopped = Clock::now();
  for (auto& w : workers) ASSERT_EQ(w.wait_for(40s), std::future_status::ready) << "a call hung";

  int failed = 0, lost = 0;
  Clock::duration longest{};
  for (const auto& x : calls) {
    longest = std::max(longest, x.end - x.start);
    if (x.Ok()) continue;
    ++failed;
    lost += x.body.find("Session not found") != std::string::npos;
    EXPECT_TRUE(x.status == 502 || !x.error.empty()) << x.status << " " << x.body << x.error;
  }
  EXPECT_EQ(lost, 0);
  int serving = 0;
  poster.Io().Run([&]() -> asio::awaitable<void> {
    for (const auto& s : sessions) {
      MCPExchange x;
      // Once its fail_timeout has passed, nginx tries the killed process again and answers that
      // request 502: a request lost in transit, not a lost session, which the next one tells.
      for (int attempt = 0; attempt < 3; ++attempt) {
        x = co_await poster.Post(s, kToolsList);
        if (x.status != 502) break;
      }
      EXPECT_TRUE(x.Ok()) << x.status << " " << x.body << x.error;
      serving += x.Ok();
    }
  }());
  EXPECT_EQ(serving, static_cast<int>(sessions.size()));
  std::cout << "kill: " << calls.size() << " calls by 8 clients, one of 2 processes killed "
            << Seconds(stopped - killed) << " s before the end; " << failed
            << " failed cleanly (502), 0 hung (longest " << Seconds(longest) << " s); " << serving
            << "/" << sessions.size() << " sessions serve afterwards" << std::endl;
}

// Sessions created before a forced Sentinel failover serve after it; requests during it get an
// answer each, success or a clear error.
TEST(Balanced, ARedisFailoverUnderLoadKeepsTheSessions) {
  BalancedProxies lb({.Proxies = 2, .Sentinel = true});
  MCPPoster poster(lb.MCPURL(), lb.Token("alice", "developers"));
  std::vector<std::string> before;
  poster.Io().Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto x = co_await poster.Initialize();
      if (x.Ok()) before.push_back(x.session);
    }
  }());
  ASSERT_EQ(before.size(), 50u);
  const auto ports = lb.EnvList("SENTINEL_PORTS");
  const std::string cli = "REDISCLI_AUTH='" + lb.Env("SENTINEL_PASSWORD") + "' redis-cli -p ";
  // Replicated before the failover: the replica's offset has reached the primary's.
  const std::string primary_cli = "REDISCLI_AUTH='" + lb.Env("REDIS_PASSWORD") + "' redis-cli -p " +
                                  lb.EnvList("REDIS_PORTS")[0];
  ASSERT_EQ(std::system((primary_cli + " WAIT 1 5000 >/dev/null").c_str()), 0);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<MCPExchange> calls;
  std::vector<MCPExchange> openings;  // the answers that opened a session
  // Half the clients list tools in a session of their own, half open new sessions.
  auto worker = [&](std::string session) -> asio::awaitable<void> {
    while (!stop) {
      auto x = co_await (session.empty() ? poster.Initialize() : poster.Post(session, kToolsList));
      std::lock_guard lock(mu);
      if (session.empty() && x.Ok()) openings.push_back(x);
      calls.push_back(std::move(x));
    }
  };
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 8; ++w) {
    workers.push_back(Launch(poster.Io().io(), worker(w % 2 ? before[w] : std::string())));
  }
  std::this_thread::sleep_for(1s);
  const auto failover = Clock::now();
  ASSERT_EQ(std::system((cli + ports[0] + " SENTINEL FAILOVER quorvex >/dev/null").c_str()), 0);
  std::this_thread::sleep_for(6s);
  stop = true;
  for (auto& w : workers) ASSERT_EQ(w.wait_for(40s), std::future_status::ready) << "a call hung";

  int failed = 0;
  std::optional<Clock::time_point> first, last;
  Clock::duration longest{};
  for (const auto& x : calls) {
    longest = std::max(longest, x.end - x.start);
    if (x.Ok()) continue;
    ++failed;
    if (!first) first = x.start;
    last = x.end;
    EXPECT_EQ(x.body.find(lb.Env("REDIS_PASSWORD")), std::string::npos);
  }
  int serving = 0;
  // Sessions opened during the failover: those the old primary took after the replica's
  // promotion and before the announcement are lost with its data (counted, not asserted); those
  // opened after the announcement serve.
  int opened = 0, opened_kept = 0, opened_late = 0, opened_late_kept = 0;
  poster.Io().Run([&]() -> asio::awaitable<void> {
    for (const auto& s : before) serving += (co_await poster.Post(s, kToolsList)).Ok();
    for (const auto& x : openings) {
      const bool kept = (co_await poster.Post(x.session, kToolsList)).Ok();
      ++opened, opened_kept += kept;
      if (x.start > failover + 4s) ++opened_late, opened_late_kept += kept;
    }
  }());
  EXPECT_EQ(serving, static_cast<int>(before.size()));
  EXPECT_GT(opened_late, 0);
  EXPECT_EQ(opened_late_kept, opened_late);
  // After the failover every call succeeds again.
  std::size_t late = 0, late_ok = 0;
  for (const auto& x : calls) {
    if (x.start > failover + 4s) late_ok += x.Ok(), ++late;
  }
  EXPECT_GT(late, 0u);
  EXPECT_EQ(late_ok, late);
  std::cout << "sentinel failover: " << calls.size() << " calls by 8 clients, " << failed
            << " failed"
            << (first ? " within " + std::to_string(Seconds(*last - *first)) + " s" : std::string())
            << ", longest " << Seconds(longest) << " s; " << serving << "/" << before.size()
            << " sessions created before the failover serve after it; of " << opened
            << " opened during the load " << opened - opened_kept
            << " were lost (taken by the old primary before the switch was announced)" << std::endl;
}

}  // namespace
}  // namespace quorvex::testing
