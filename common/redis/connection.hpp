// One connection to the server, shared by pipelining.
//
// Internal to the Redis client. A connection belongs to one executor (one I/O thread); every
// member is called on that thread. Callers queue encoded commands with a `Pending` that collects
// the replies in order: writes are batched (everything queued while a write is in flight goes out
// in the next single write) and replies are matched to requests first in, first out. A caller
// that gives up (deadline, cancellation) only marks its `Pending`; the reply is still read and
// dropped, so the connection stays in step.
//
// One watchdog timer enforces the dial timeout, the write timeout, the read timeout of the oldest
// request and the idle timeout. A broken or timed-out connection is closed and every request on
// it fails with the reason; the owner dials a new one for the next command.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/error.hpp"
#include "common/redis/command.hpp"
#include "common/redis/reply.hpp"
#include "common/runtime/waiter.hpp"
#include "common/utils/duration.hpp"

namespace boost::asio::ssl {
class context;
template <class Stream>
class stream;
}  // namespace boost::asio::ssl

namespace quorvex::common::redis::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using runtime::Waiter;

// Settings of every connection of a client. A zero duration means "no limit".
struct ConnOptions {
  std::string host;
  std::string port;
  std::string password;
  int database = 0;
  Nanos dial_timeout{0};
  Nanos read_timeout{0};
  Nanos write_timeout{0};
  Nanos idle_timeout{0};
  std::shared_ptr<asio::ssl::context> tls;  // null: plain TCP
  bool tls_verify = true;
  // Which primary these settings lead to: a Sentinel failover makes new settings with the next
  // number, and connections of an older one are retired.
  std::uint64_t generation = 0;

  std::string Address() const { return host + ":" + port; }
};

// "host:port" (or "[v6]:port"; port 6379 when left out) split in two.
Result<std::pair<std::string, std::string>> SplitAddress(const std::string& address);

// A request on the wire: it collects `expected` replies.
struct Pending : Waiter {
  Pending(asio::any_io_executor ex, std::size_t expected, Nanos timeout)
      : Waiter(std::move(ex)), expected(expected), timeout(timeout) {
    replies.reserve(expected);
  }
  std::size_t expected;
  std::size_t received = 0;
  Nanos timeout;               // read timeout of this request; zero: none
  Clock::time_point sent{};    // when it went (or would go) on the wire
  bool handshake = false;      // AUTH/SELECT: an error reply fails the connection
  bool blocking = false;       // the server holds it (BLOCK) until data arrives or time runs out
  std::vector<Reply> replies;  // filled unless the caller gave up
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `on_close` runs exactly once, when the connection closes or is destroyed.
  Connection(asio::any_io_executor ex, std::shared_ptr<const ConnOptions> opts,
             std::function<void()> on_close);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts dialing. Commands may be queued at once; they go out after AUTH and SELECT.
  void Start();

  void Send(std::shared_ptr<Pending> p, const Command& cmd);
  // `encoded` holds p->expected complete commands.
  void SendEncoded(std::shared_ptr<Pending> p, std::string_view encoded);

  // Receives the pub/sub messages ("message" arrays) of a subscribed connection; every other
  // reply still answers the request at the head of the queue.
  void SetPushHandler(std::function<void(Reply)> handler) { push_handler_ = std::move(handler); }

  bool IsOpen() const { return !closed_; }
  // The primary it was dialed to (`ConnOptions::generation`), until `Retire` marks it as one that
  // must take no further requests.
  std::uint64_t Generation() const { return generation_; }
  void Retire() { generation_ = UINT64_MAX; }
  std::size_t InFlight() const { return fifo_.size(); }
  // True when a queued request is a blocking one.
  bool HasBlockingRequest() const;
  // Runs `hook` once, the next time no request is in flight.
  void OnDrained(std::function<void()> hook) { drained_hook_ = std::move(hook); }
  const asio::any_io_executor& executor() const { return ex_; }

  // Closes the socket and fails every queued request with `reason`.
  void Close(Error reason);

 private:
  enum class State { Connecting, Ready, Closed };
  using Tcp = asio::ip::tcp;

  asio::awaitable<void> Dial(std::shared_ptr<Connection> self);
  asio::awaitable<void> ReadLoop(std::shared_ptr<Connection> self);
  void Enqueue(std::shared_ptr<Pending> p);
  void QueueHandshake(const Command& cmd);
  void ScheduleFlush();
  void Flush();
  void Deliver(Reply reply);
  void ArmWatchdog();
  void OnWatchdog(std::uint64_t gen);
  std::optional<Clock::time_point> NextDue() const;
  Tcp::socket& Socket();

  asio::any_io_executor ex_;
  std::shared_ptr<const ConnOptions> opts_;
  std::function<void()> on_close_;
  std::function<void()> drained_hook_;
  std::function<void(Reply)> push_handler_;
  std::uint64_t generation_;

  Tcp::resolver resolver_;
  std::unique_ptr<Tcp::socket> plain_;
  std::unique_ptr<asio::ssl::stream<Tcp::socket>> tls_;

  State state_ = State::Connecting;
  bool closed_ = false;
  Clock::time_point dial_started_{};
  Clock::time_point last_used_{};

  std::string wbuf_;     // queued, not yet written
  std::string sending_;  // being written
  bool writing_ = false;
  bool flush_posted_ = false;
  Clock::time_point write_started_{};

  std::deque<std::shared_ptr<Pending>> fifo_;
  ReplyReader reader_;
  std::vector<char> rbuf_;

  asio::steady_timer watchdog_;
  bool watch_armed_ = false;
  Clock::time_point watch_due_{};
  std::uint64_t watch_gen_ = 0;
};

}  // namespace quorvex::common::redis::detail
