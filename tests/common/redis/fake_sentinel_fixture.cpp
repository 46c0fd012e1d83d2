/*
 * Speaks just enough of the Redis protocol on loopback to play a sentinel, with its connections
 * served by coroutines on one io thread. Accept starts a Serve coroutine per connection; Serve
 * parses commands and sends back what Answer returns. The test's thread reaches the peer list by
 * posting work to the io thread and waiting for it, so the list needs no lock, while the primary's
 * name is guarded by a mutex.
 */
#include "fake_sentinel_fixture.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <future>

#include "common/redis/reply.hpp"

namespace quorvex::common::redis::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The length counts bytes, so "pong" becomes "$4\r\npong\r\n".
std::string Bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold; hence the cast to
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

struct FakeSentinel::Peer {
  explicit Peer(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool subscribed = false;

  // Answers are a few bytes on loopback: written at once, from the io thread.
  void Write(const std::string& bytes) {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
  }
};

// Port 0 lets the system pick a free port, which is read back before the first accept starts.
FakeSentinel::FakeSentinel()
    : acceptor_(io_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_.io(), Accept(), asio::detached);
}

FakeSentinel::~FakeSentinel() {
  Stop();
}

void FakeSentinel::NamePrimary(const std::string& address) {
  std::lock_guard lock(mu_);
  primary_ = address;
}

// Returns once the message is written to the peers subscribed at that moment; a later subscriber
// misses it. The lambda may capture locals by reference because get() blocks until it has run.
// Calling this from the io thread would deadlock.
void FakeSentinel::Announce(const std::string& payload) {
  std::promise<void> done;
  asio::post(io_.io(), [&] {
    for (auto& p : peers_) {
      if (p->subscribed) {
        p->Write("*3\r\n" + Bulk("message") + Bulk("+switch-master") + Bulk(payload));
      }
    }
    done.set_value();
  });
  done.get_future().get();
}

int FakeSentinel::Subscribers() {
  std::promise<int> n;
  asio::post(io_.io(), [&] {
    n.set_value(static_cast<int>(
        std::count_if(peers_.begin(), peers_.end(), [](const auto& p) { return p->subscribed; })));
  });
  return n.get_future().get();
}

void FakeSentinel::Stop() {
  std::promise<void> done;
  asio::post(io_.io(), [&] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& p : peers_) p->socket.close(ignored);
    peers_.clear();
    done.set_value();
  });
  done.get_future().get();
}

asio::awaitable<void> FakeSentinel::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor in Stop completes the pending accept with an error, which ends this
    // loop.
    if (ec) co_return;
    auto peer = std::make_shared<Peer>(std::move(socket));
    peers_.push_back(peer);
    asio::co_spawn(io_.io(), Serve(peer), asio::detached);
  }
}

asio::awaitable<void> FakeSentinel::Serve(std::shared_ptr<Peer> peer) {
  ReplyReader reader;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await peer->socket.async_read_some(asio::buffer(buf),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    reader.Feed(buf, n);
    // One read may hold several pipelined commands, or part of one: complete ones are answered in
    // order, and the rest stays in the reader until more bytes come.
    for (;;) {
      Reply request;
      auto got = reader.Next(request);
      if (!got.ok() || !*got) break;
      std::vector<std::string> args;
      for (const auto& e : request.Elements()) args.push_back(e.Str());
      peer->Write(Answer(args, *peer));
    }
  }
  std::erase(peers_, peer);
}

std::string FakeSentinel::Answer(const std::vector<std::string>& request, Peer& peer) {
  const std::string name = request.empty() ? "" : Upper(request[0]);
  if (name == "AUTH") return "+OK\r\n";
  // Once a connection has subscribed, Redis answers PING with an array instead of a status, so the
  // form depends on the peer's state.
  if (name == "PING") return peer.subscribed ? "*2\r\n" + Bulk("pong") + Bulk("") : "+PONG\r\n";
  if (name == "SUBSCRIBE" && request.size() == 2) {
    peer.subscribed = true;
    return "*3\r\n" + Bulk("subscribe") + Bulk(request[1]) + ":1\r\n";
  }
  if (name == "SENTINEL" && request.size() == 3 && Upper(request[1]) == "GET-MASTER-ADDR-BY-NAME") {
    // Counted even when no primary is known, so a test sees the question either way.
    ++questions_;
    std::string primary;
    {
      std::lock_guard lock(mu_);
      primary = primary_;
    }
    if (primary.empty()) return "*-1\r\n";
    auto colon = primary.rfind(':');
    return "*2\r\n" + Bulk(primary.substr(0, colon)) + Bulk(primary.substr(colon + 1));
  }
  return "-ERR unknown command\r\n";
}

}  // namespace quorvex::common::redis::testing
