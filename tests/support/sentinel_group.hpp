// A Redis that Sentinel watches, as operators run it: a primary, a replica and three sentinels
// (Debian's redis-server and redis-sentinel), each a process of its own on a free loopback port,
// the data nodes and the sentinels with passwords of their own. Stopped when the object goes.
//
//   SentinelGroup group;                     // started, replica in sync, sentinels agreed
//   cfg.Sentinel = {group.kMaster, group.SentinelAddresses(), group.SentinelPassword()};
//   group.WaitReplicated();
//   group.Failover();                        // SENTINEL FAILOVER; returns once it is announced
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quorvex::testing {

class SentinelGroup {
 public:
  static constexpr const char* kMaster = "quorvex";

  SentinelGroup();
  ~SentinelGroup();
  SentinelGroup(const SentinelGroup&) = delete;
  SentinelGroup& operator=(const SentinelGroup&) = delete;

  const std::string& Password() const { return password_; }
  const std::string& SentinelPassword() const { return sentinel_password_; }
  std::vector<std::string> SentinelAddresses() const;
  // "127.0.0.1:<port>" of each data node, the first primary at start.
  std::vector<std::string> NodeAddresses() const;

  // The port of the node the first sentinel names as the primary.
  int PrimaryPort();
  // Waits until the replica has every write the primary took (their replication offsets agree).
  void WaitReplicated(std::chrono::seconds limit = std::chrono::seconds(10));
  // Forces a failover (SENTINEL FAILOVER) and waits until every sentinel names the other node.
  void Failover(std::chrono::seconds limit = std::chrono::seconds(30));

  // redis-cli against a node (with the data password) or a sentinel (with the sentinel's).
  std::string Node(int port, const std::vector<std::string>& args) const;
  std::string Sentinel(int port, const std::vector<std::string>& args) const;

 private:
  // Waits until every sentinel knows the replica, linked and in sync, and the other sentinels.
  void WaitReady(std::chrono::seconds limit);
  std::string Cli(int port, const std::string& password,
                  const std::vector<std::string>& args) const;

  std::string dir_;
  std::string password_ = "node-secret";
  std::string sentinel_password_ = "sentinel-secret";
  std::vector<int> node_ports_;
  std::vector<int> sentinel_ports_;
  std::vector<std::unique_ptr<ChildProcess>> processes_;
};

}  // namespace quorvex::testing
