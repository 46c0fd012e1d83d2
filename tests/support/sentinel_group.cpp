/*
 * Builds a primary, a replica and three sentinels from child processes, then drives and observes
 * them through redis-cli. The constructor starts the primary first, then the replica, then the
 * sentinels, and returns once WaitReady has seen them agree. The waiting methods poll by searching
 * the text redis-cli prints; as that goes to a pipe, it is raw, one item per line, so a field name
 * and its value stand on consecutive lines. Each wait throws std::runtime_error when its limit has
 * passed.
 */
#include "support/sentinel_group.hpp"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/private_redis.hpp"
#include "support/test_env.hpp"

namespace quorvex::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Makes one shell word of `s`: a single quote inside closes the quoting, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Tries for about five seconds (500 times 10 ms). An accepted connection is enough; no command is
// sent.
void WaitForPort(int port) {
  for (int i = 0; i < 500 && !common::redis::testing::PortOpen(port); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (!common::redis::testing::PortOpen(port)) {
    throw std::runtime_error("nothing listens on port " + std::to_string(port));
  }
}

// The value of `field` in INFO-style "field:value" lines.
std::string InfoField(const std::string& info, const std::string& field) {
  auto at = info.find(field + ":");
  if (at == std::string::npos) return {};
  auto begin = at + field.size() + 1;
  // Without a line break the count exceeds what is left, and substr returns the rest.
  return info.substr(begin, info.find_first_of("\r\n", begin) - begin);
}

}  // namespace

SentinelGroup::SentinelGroup() : dir_(MakeTempDir()) {
  using common::redis::testing::FreePort;
  node_ports_ = {FreePort(), FreePort()};
  for (int i = 0; i < 3; ++i) sentinel_ports_.push_back(FreePort());
  for (std::size_t i = 0; i < node_ports_.size(); ++i) {
    const std::string port = std::to_string(node_ports_[i]);
    // Both nodes share dir_, so each needs a dump file name of its own. Both also get masterauth,
    // as the old primary must log in to the new one after a failover.
    std::vector<std::string> args = {"/usr/bin/redis-server",
                                     "--bind",
                                     "127.0.0.1",
                                     "--port",
                                     port,
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     dir_,
                                     "--dbfilename",
                                     "node-" + port + ".rdb",
                                     "--requirepass",
                                     password_,
                                     "--masterauth",
                                     password_};
    if (i > 0)
      args.insert(args.end(), {"--replicaof", "127.0.0.1", std::to_string(node_ports_[0])});
    processes_.push_back(std::make_unique<ChildProcess>(ChildProcess::Options{.args = args}));
    WaitForPort(node_ports_[i]);
  }
  for (int port : sentinel_ports_) {
    const std::string conf = dir_ + "/sentinel-" + std::to_string(port) + ".conf";
    // Sentinel rewrites its configuration file while it runs, so each has its own. The 2 ending
    // the monitor line is the quorum: two of the three must agree that the primary is down. The
    // temporary stream closes at the end of this statement, so the file is written out before the
    // sentinel reads it.
    std::ofstream(conf) << "port " << port << "\nbind 127.0.0.1\ndir " << dir_ << "\nrequirepass "
                        << sentinel_password_ << "\nsentinel monitor " << kMaster << " 127.0.0.1 "
                        << node_ports_[0] << " 2\n"
                        << "sentinel auth-pass " << kMaster << " " << password_ << "\n"
                        << "sentinel down-after-milliseconds " << kMaster << " 2000\n"
                        << "sentinel failover-timeout " << kMaster << " 10000\n";
    processes_.push_back(std::make_unique<ChildProcess>(
        ChildProcess::Options{.args = {"/usr/bin/redis-sentinel", conf}}));
    WaitForPort(port);
  }
  WaitReady(60s);
}

// Destroying processes_ kills and reaps the servers still running; dir_ itself is removed when the
// test process ends.
SentinelGroup::~SentinelGroup() = default;

std::vector<std::string> SentinelGroup::SentinelAddresses() const {
  std::vector<std::string> out;
  for (int p : sentinel_ports_) out.push_back("127.0.0.1:" + std::to_string(p));
  return out;
}

std::vector<std::string> SentinelGroup::NodeAddresses() const {
  std::vector<std::string> out;
  for (int p : node_ports_) out.push_back("127.0.0.1:" + std::to_string(p));
  return out;
}

// The command runs through the shell, hence the quoting of the password and the arguments. Error
// text is merged into the result by 2>&1, and a failed popen gives an empty string.
std::string SentinelGroup::Cli(int port, const std::string& password,
                               const std::vector<std::string>& args) const {
  std::string cmd =
      "redis-cli --no-auth-warning -p " + std::to_string(port) + " -a " + Quote(password);
  for (const auto& a : args) cmd += " " + Quote(a);
  cmd += " 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

std::string SentinelGroup::Node(int port, const std::vector<std::string>& args) const {
  return Cli(port, password_, args);
}

std::string SentinelGroup::Sentinel(int port, const std::vector<std::string>& args) const {
  return Cli(port, sentinel_password_, args);
}

int SentinelGroup::PrimaryPort() {
  auto out = Sentinel(sentinel_ports_[0], {"SENTINEL", "get-master-addr-by-name", kMaster});
  auto nl = out.find('\n');
  return nl == std::string::npos ? 0 : std::atoi(out.c_str() + nl + 1);
}

void SentinelGroup::WaitReady(std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  // A sentinel counts the others, not itself: 2 for three sentinels. The line break after the
  // number in the search below keeps 2 from matching 20.
  const std::string sentinels = std::to_string(sentinel_ports_.size() - 1);
  for (;;) {
    bool ready = true;
    for (int port : sentinel_ports_) {
      auto master = Sentinel(port, {"SENTINEL", "master", kMaster});
      auto replicas = Sentinel(port, {"SENTINEL", "replicas", kMaster});
      ready = ready &&
              master.find("num-other-sentinels\n" + sentinels + "\n") != std::string::npos &&
              replicas.find("master-link-status\nok\n") != std::string::npos;
    }
    if (ready) return;
    if (Clock::now() > until) throw std::runtime_error("the sentinels did not come together");
    std::this_thread::sleep_for(200ms);
  }
}

void SentinelGroup::WaitReplicated(std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  const int primary = PrimaryPort();
  for (;;) {
    auto info = Node(primary, {"INFO", "replication"});
    auto offset = InfoField(info, "master_repl_offset");
    // "slave0:ip=...,port=...,state=online,offset=N,lag=0"
    auto replica = InfoField(info, "slave0");
    // The comma ends the number, so offset 12 does not match offset=120. Both values come from one
    // INFO reply, so they belong to the same moment.
    if (!offset.empty() && replica.find("offset=" + offset + ",") != std::string::npos) return;
    if (Clock::now() > until) throw std::runtime_error("the replica did not catch up: " + info);
    std::this_thread::sleep_for(20ms);
  }
}

void SentinelGroup::Failover(std::chrono::seconds limit) {
  const int before = PrimaryPort();
  auto out = Sentinel(sentinel_ports_[0], {"SENTINEL", "FAILOVER", kMaster});
  if (out.find("OK") == std::string::npos) throw std::runtime_error("SENTINEL FAILOVER: " + out);
  const auto until = Clock::now() + limit;
  for (;;) {
    // The command went to one sentinel and the others learn the new address from it, so the loop
    // asks all of them. The line breaks around the old port keep 7001 from matching 17001, and an
    // empty reply counts as not moved.
    bool moved = true;
    for (int port : sentinel_ports_) {
      auto named = Sentinel(port, {"SENTINEL", "get-master-addr-by-name", kMaster});
      moved = moved && named.find("\n" + std::to_string(before) + "\n") == std::string::npos &&
              !named.empty();
    }
    if (moved) return;
    if (Clock::now() > until) throw std::runtime_error("the failover was not announced");
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace quorvex::testing
