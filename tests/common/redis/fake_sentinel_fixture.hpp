// A stand-in sentinel for the client's failover tests. It names the primary the test sets,
// takes "+switch-master" subscriptions and PINGs, and announces switches when the test says so.
// Real sentinels (support/sentinel_group.hpp) choose by themselves when and where to fail over;
// this one takes the client through each sign of a failover alone: an announcement, a replica's
// READONLY, a lost primary, sentinels that are gone.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/io_thread.hpp"

namespace quorvex::common::redis::testing {

class FakeSentinel {
 public:
  FakeSentinel();  // listening on a free loopback port
  ~FakeSentinel();
  FakeSentinel(const FakeSentinel&) = delete;
  FakeSentinel& operator=(const FakeSentinel&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The "host:port" named as the primary of every master name; empty: none is known.
  void NamePrimary(const std::string& address);
  // Sends a "+switch-master" message with `payload` to every subscriber.
  void Announce(const std::string& payload);
  // How many times it was asked for the primary.
  int Questions() const { return questions_.load(); }
  int Subscribers();
  // Closes the listener and every connection.
  void Stop();

 private:
  struct Peer;
  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Serve(std::shared_ptr<Peer> peer);
  std::string Answer(const std::vector<std::string>& request, Peer& peer);

  quorvex::testing::TestIoThread io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<int> questions_{0};
  std::mutex mu_;
  std::string primary_;
  std::vector<std::shared_ptr<Peer>> peers_;  // touched on the io thread only
};

}  // namespace quorvex::common::redis::testing
