// A redis-server of a test's own, on a free loopback port, for tests that stop, restart or
// reconfigure the server (the shared test server must not be disturbed).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"

extern char** environ;

namespace quorvex::common::redis::testing {

// Binds to port 0, so the kernel picks an unused port, and reads the choice back with getsockname.
// The socket is closed before returning, which leaves the port for a server to bind.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A plain TCP connect without any Redis or TLS exchange, so it works for TLS servers too; whatever
// listens on the port counts as open.
inline bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Port, directory and options are fixed at construction, so Stop() followed by Start() brings the
// server back at the same Address(). A pid_ above 0 means there is a child to kill and reap.
class PrivateRedis {
 public:
  // `extra` are further redis-server options; with `tls` the server listens with TLS only.
  explicit PrivateRedis(std::vector<std::string> extra = {}, bool tls = false)
      : extra_(std::move(extra)),
        tls_(tls),
        port_(FreePort()),
        dir_(quorvex::testing::MakeTempDir()) {
    Start();
  }
  ~PrivateRedis() { Stop(); }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& Dir() const { return dir_; }

  void Start() {
    if (pid_ > 0) return;
    // Snapshots and the append-only file are both off, so a restarted server comes back empty
    // unless `extra_` turns persistence on.
    std::vector<std::string> args = {
        "redis-server", "--bind", "127.0.0.1", "--save",           "", "--appendonly", "no",
        "--dir",        dir_,     "--logfile", dir_ + "/redis.log"};
    if (tls_) {
      // Port 0 switches the plain listener off.
      args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port_)});
    } else {
      args.insert(args.end(), {"--port", std::to_string(port_)});
    }
    args.insert(args.end(), extra_.begin(), extra_.end());
    // The pointers borrow from `args`, which must not change after this point.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start redis-server");
    }
    // Up to 500 tries 10 ms apart, about five seconds.
    for (int i = 0; i < 500 && !PortOpen(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!PortOpen(port_)) throw std::runtime_error("redis-server did not come up");
  }

  // SIGKILL gives the server no chance to save. waitpid then reaps it, so the old process is gone
  // before Start() uses the port again, and resetting pid_ makes a second call do nothing.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::vector<std::string> extra_;
  bool tls_;
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace quorvex::common::redis::testing
