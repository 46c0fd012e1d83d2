/*
 * Runs one pipelined Redis connection over plain TCP or TLS. Sending appends a request's bytes to
 * wbuf_ and its Pending to fifo_ in the same order; Flush writes the bytes in batches, while
 * ReadLoop parses incoming data and Deliver completes the Pending at the head. Start spawns Dial,
 * which opens the socket and then sets reading and writing going. One timer, armed for the time
 * NextDue gives, enforces the limits, and failures end in Close. Nothing is locked, so calls must
 * stay on the connection's executor.
 */
#include "common/redis/connection.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "common/redis/errors.hpp"
#include "common/utils/host_port.hpp"

namespace quorvex::common::redis::detail {

namespace {

// One read takes at most 16 * 1024 = 16384 bytes; reader_ assembles a longer reply over several
// reads.
constexpr std::size_t kReadChunk = 16 * 1024;
// Awaits yield the error code as the first tuple element instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A zero or negative limit never expires. The bound is inclusive: a limit of 3 s counted from 10 s
// has expired at 13 s.
bool Expired(Clock::time_point since, Nanos limit, Clock::time_point now) {
  return limit.count() > 0 && now >= since + limit;
}

// A message a subscribed connection receives unasked: ["message", channel, payload].
bool IsPushMessage(const Reply& reply) {
  // The first element is compared because a subscribe confirmation also has three elements, yet
  // must go on to answer its request.
  return reply.IsArray() && reply.Elements().size() == 3 && reply.Elements()[0].IsBulk() &&
         reply.Elements()[0].Str() == "message";
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitAddress(const std::string& address) {
  if (address.empty()) return NewError("redis: address is empty");
  auto split = utils::SplitHostPortOr(address, "6379");
  if (!split) return NewError("redis: bad address " + address);
  return std::make_pair(std::string(split->host), std::string(split->port));
}

Connection::Connection(asio::any_io_executor ex, std::shared_ptr<const ConnOptions> opts,
                       std::function<void()> on_close)
    : ex_(std::move(ex)),
      opts_(std::move(opts)),
      on_close_(std::move(on_close)),
      generation_(opts_->generation),
      resolver_(ex_),
      rbuf_(kReadChunk),
      watchdog_(ex_) {
  // Exactly one of tls_ and plain_ is set, which Socket() relies on.
  if (opts_->tls) {
    tls_ = std::make_unique<asio::ssl::stream<Tcp::socket>>(ex_, *opts_->tls);
  } else {
    plain_ = std::make_unique<Tcp::socket>(ex_);
  }
  // The handshake goes first in the queue; user commands queued meanwhile follow it on the wire.
  if (!opts_->password.empty()) QueueHandshake(Command{"AUTH", opts_->password});
  if (opts_->database != 0) QueueHandshake(Command().Arg("SELECT").Arg(opts_->database));
}

Connection::~Connection() {
  // Close empties on_close_ when it runs it, so the hook is still set here only if the connection
  // was never closed.
  if (on_close_) on_close_();
}

Connection::Tcp::socket& Connection::Socket() {
  return tls_ ? tls_->next_layer() : *plain_;
}

void Connection::Start() {
  // NextDue reads dial_started_, so it is set before the timer is armed. A shared_ptr must already
  // own the connection, or shared_from_this throws.
  dial_started_ = Clock::now();
  ArmWatchdog();
  asio::co_spawn(ex_, Dial(shared_from_this()), asio::detached);
}

asio::awaitable<void> Connection::Dial(std::shared_ptr<Connection> self) {
  const std::string where = "redis: dial " + opts_->Address();
  auto [rec, endpoints] = co_await resolver_.async_resolve(opts_->host, opts_->port, kTuple);
  // The connection may be closed during an await, so closed_ is checked after each one before the
  // socket is used again.
  if (closed_) co_return;
  if (rec) {
    Close(NewNetworkError(where + ": " + rec.message()));
    co_return;
  }
  auto [cec, ep] = co_await asio::async_connect(Socket(), endpoints, kTuple);
  if (closed_) co_return;
  if (cec) {
    Close(NewNetworkError(where + ": " + cec.message()));
    co_return;
  }
  boost::system::error_code ignored;
  Socket().set_option(Tcp::no_delay(true), ignored);
  if (tls_) {
    // The server name travels in the first handshake message, so it must be set before
    // async_handshake.
    if (!SSL_set_tlsext_host_name(tls_->native_handle(), opts_->host.c_str())) {
      Close(NewNetworkError(where + ": cannot set the TLS server name"));
      co_return;
    }
    if (opts_->tls_verify) {
      tls_->set_verify_mode(asio::ssl::verify_peer);
      tls_->set_verify_callback(asio::ssl::host_name_verification(opts_->host));
    } else {
      tls_->set_verify_mode(asio::ssl::verify_none);
    }
    auto [hec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (closed_) co_return;
    if (hec) {
      Close(NewNetworkError(where + ": TLS handshake: " + hec.message()));
      co_return;
    }
  }
  // Flush does nothing in any other state, so this comes first. Until here the dial limit covered
  // name lookup, connect and TLS together.
  state_ = State::Ready;
  // Read timeouts of requests queued while dialing start now.
  last_used_ = Clock::now();
  for (auto& p : fifo_) p->sent = last_used_;
  asio::co_spawn(ex_, ReadLoop(self), asio::detached);
  Flush();
  ArmWatchdog();
}

asio::awaitable<void> Connection::ReadLoop(std::shared_ptr<Connection> self) {
  while (!closed_) {
    auto buf = asio::buffer(rbuf_);
    auto [ec, n] = tls_ ? co_await tls_->async_read_some(buf, kTuple)
                        : co_await plain_->async_read_some(buf, kTuple);
    if (closed_) co_return;
    if (ec) {
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
        Close(NewNetworkError("redis: connection closed by server"));
      } else {
        Close(NewNetworkError("redis: read: " + ec.message()));
      }
      co_return;
    }
    reader_.Feed(rbuf_.data(), n);
    // One read may complete several replies or none, so the parser is drained before reading
    // again.
    for (;;) {
      Reply reply;
      auto got = reader_.Next(reply);
      if (!got.ok()) {
        Close(got.error());
        co_return;
      }
      if (!*got) break;
      Deliver(std::move(reply));
      if (closed_) co_return;
    }
  }
}

void Connection::Deliver(Reply reply) {
  if (push_handler_ && IsPushMessage(reply)) {
    push_handler_(std::move(reply));
    return;
  }
  if (fifo_.empty()) {
    // With no request waiting, replies can no longer be paired with requests, so the connection is
    // given up.
    Close(NewNetworkError("redis: reply without a request"));
    return;
  }
  auto& head = fifo_.front();
  if (head->handshake && reply.IsError()) {
    Close(reply.Err());
    return;
  }
  // Replies to a caller that gave up are dropped but still counted, or they would answer the next
  // request. With expected = 3, two replies return below and the third completes the request.
  if (!head->Fired()) head->replies.push_back(std::move(reply));
  if (++head->received < head->expected) return;
  // Moved out first, since pop_front destroys the element that head refers to.
  auto done = std::move(head);
  fifo_.pop_front();
  last_used_ = Clock::now();
  done->Fire();
  if (fifo_.empty()) {
    ArmWatchdog();  // the idle limit may come before the limit it was armed for
    if (drained_hook_) {
      // Cleared before the call, so the hook may register a new one.
      auto hook = std::exchange(drained_hook_, nullptr);
      hook();
    }
  }
}

void Connection::QueueHandshake(const Command& cmd) {
  // Called from the constructor, where weak_from_this is still empty, so it bypasses Enqueue and
  // its timer. Dial later sets the send time and flushes the bytes.
  auto p = std::make_shared<Pending>(ex_, 1, opts_->read_timeout);
  p->handshake = true;
  cmd.AppendTo(wbuf_);
  fifo_.push_back(std::move(p));
}

void Connection::Send(std::shared_ptr<Pending> p, const Command& cmd) {
  if (closed_) {
    p->Fire(NewNetworkError("redis: connection is closed"));
    return;
  }
  cmd.AppendTo(wbuf_);
  Enqueue(std::move(p));
}

void Connection::SendEncoded(std::shared_ptr<Pending> p, std::string_view encoded) {
  if (closed_) {
    p->Fire(NewNetworkError("redis: connection is closed"));
    return;
  }
  wbuf_.append(encoded);
  Enqueue(std::move(p));
}

// The caller has just appended the bytes to wbuf_. Both steps must stay together, as the position
// in fifo_ alone ties a reply to its request.
void Connection::Enqueue(std::shared_ptr<Pending> p) {
  last_used_ = Clock::now();
  p->sent = last_used_;
  fifo_.push_back(std::move(p));
  ScheduleFlush();
  ArmWatchdog();
}

bool Connection::HasBlockingRequest() const {
  return std::any_of(fifo_.begin(), fifo_.end(), [](const auto& p) { return p->blocking; });
}

// The write is started from a posted handler so that every coroutine resumed in the same turn of
// the event loop adds its command first: many commands, one write.
void Connection::ScheduleFlush() {
  // In the skipped cases a live connection flushes anyway: from Dial, from the write's completion
  // or from the handler already posted.
  if (state_ != State::Ready || writing_ || flush_posted_) return;
  flush_posted_ = true;
  asio::post(ex_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->Flush();
  });
}

void Connection::Flush() {
  if (closed_ || state_ != State::Ready || writing_ || wbuf_.empty()) return;
  writing_ = true;
  // async_write doesn't copy the buffer, so sending_ must stay untouched until completion; new
  // commands gather in wbuf_. The handler's shared_ptr keeps the buffer alive.
  sending_.swap(wbuf_);
  wbuf_.clear();
  write_started_ = Clock::now();
  ArmWatchdog();
  auto done = [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) {
      self->Close(NewNetworkError("redis: write: " + ec.message()));
      return;
    }
    self->sending_.clear();
    self->Flush();
  };
  if (tls_) {
    asio::async_write(*tls_, asio::buffer(sending_), std::move(done));
  } else {
    asio::async_write(*plain_, asio::buffer(sending_), std::move(done));
  }
}

// Returns the earliest limit that applies now, if any. Only the oldest request counts because
// replies come in order; the idle limit needs an empty queue and no write under way.
std::optional<Clock::time_point> Connection::NextDue() const {
  std::optional<Clock::time_point> due;
  auto consider = [&](Clock::time_point since, Nanos limit) {
    if (limit.count() <= 0) return;
    auto at = since + std::chrono::duration_cast<Clock::duration>(limit);
    if (!due || at < *due) due = at;
  };
  if (state_ == State::Connecting) {
    consider(dial_started_, opts_->dial_timeout);
    return due;
  }
  if (state_ != State::Ready) return due;
  if (writing_) consider(write_started_, opts_->write_timeout);
  if (!fifo_.empty()) {
    consider(fifo_.front()->sent, fifo_.front()->timeout);
  } else if (!writing_) {
    consider(last_used_, opts_->idle_timeout);
  }
  return due;
}

void Connection::ArmWatchdog() {
  if (closed_) return;
  auto due = NextDue();
  if (!due) return;
  // An earlier wake-up is left alone, since OnWatchdog checks again and re-arms. If the timer is
  // set for 3 s and the head is now due at 4 s, it wakes at 3 s, finds nothing expired and waits
  // until 4 s.
  if (watch_armed_ && watch_due_ <= *due) return;
  watch_armed_ = true;
  watch_due_ = *due;
  // Moving the expiry cancels the previous wait, whose handler still runs; the number lets
  // OnWatchdog ignore it.
  auto gen = ++watch_gen_;
  watchdog_.expires_at(*due);
  std::weak_ptr<Connection> weak = weak_from_this();
  watchdog_.async_wait([weak, gen](const boost::system::error_code&) {
    if (auto self = weak.lock()) self->OnWatchdog(gen);
  });
}

void Connection::OnWatchdog(std::uint64_t gen) {
  if (gen != watch_gen_ || closed_) return;
  watch_armed_ = false;
  auto now = Clock::now();
  if (state_ == State::Connecting) {
    if (Expired(dial_started_, opts_->dial_timeout, now)) {
      Close(NewNetworkError("redis: dial " + opts_->Address() + ": i/o timeout", true));
      return;
    }
  } else if (state_ == State::Ready) {
    if (writing_ && Expired(write_started_, opts_->write_timeout, now)) {
      Close(NewNetworkError("redis: write: i/o timeout", true));
      return;
    }
    if (!fifo_.empty() && Expired(fifo_.front()->sent, fifo_.front()->timeout, now)) {
      Close(NewNetworkError("redis: read: i/o timeout", true));
      return;
    }
    if (fifo_.empty() && !writing_ && Expired(last_used_, opts_->idle_timeout, now)) {
      Close(NewNetworkError("redis: connection idle for too long"));
      return;
    }
  }
  ArmWatchdog();
}

void Connection::Close(Error reason) {
  if (closed_) return;
  // Set before any callback runs, so a nested Close returns at once and a new Send is refused.
  closed_ = true;
  state_ = State::Closed;
  // cancel() can't recall a handler already queued to run, so its number is outdated as well.
  ++watch_gen_;
  watchdog_.cancel();
  resolver_.cancel();
  boost::system::error_code ignored;
  Socket().close(ignored);
  // The queue is emptied before the waiters fire, so code they run finds no request in flight.
  auto failed = std::move(fifo_);
  fifo_.clear();
  drained_hook_ = nullptr;
  for (auto& p : failed) p->Fire(reason);
  if (auto hook = std::exchange(on_close_, nullptr)) hook();
}

}  // namespace quorvex::common::redis::detail
