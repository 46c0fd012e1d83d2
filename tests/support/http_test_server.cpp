/*
 * Serves scripted HTTP on loopback from one background thread. The constructor binds and listens,
 * spawns `AcceptLoop`, then starts the thread that runs the io_context. Each accepted socket gets
 * its own coroutine, `ServeConnection`, which does the TLS handshake when a certificate was given
 * and then loops in `ServeRequests`: read a request, record it, hand the handler an exchange. All
 * coroutines share that one thread, so a handler must suspend through the exchange and not block.
 * Tests read the counters and the recorded requests from other threads, hence the atomics and the
 * mutex.
 */
#include "support/http_test_server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <exception>
#include <thread>

namespace quorvex::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

void TestGate::Open() {
  // The waiters are taken out under the lock but run after it is released, so a callback may use
  // the gate again without deadlock. A second Open finds the list empty and wakes nobody twice.
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    open_ = true;
    run.swap(waiters_);
  }
  for (auto& w : run) w();
}

bool TestGate::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

void TestGate::OnOpen(std::function<void()> wake) {
  {
    std::lock_guard lock(mu_);
    // Testing the flag and queueing happen under one lock, so a waiter is either in the list that
    // Open swaps out or sees the gate open; no wake-up falls between the two.
    if (!open_) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

// Declared so that the io_context (and with it every suspended connection task) goes before the
// handler and the TLS context that those tasks use.
struct HttpTestServer::Impl {
  Handler handler;
  std::unique_ptr<ssl::context> tls;
  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};
  std::atomic<int> resumed{0};
  // Guards `received`, which the I/O thread appends to while tests copy it.
  mutable std::mutex mu;
  std::vector<TestRequest> received;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
};

namespace {

using Impl = HttpTestServer::Impl;

// One request and its reply on a stream `S`, either a plain socket or a TLS stream. It only refers
// to the stream, which the connection's coroutine keeps alive while the handler runs.
template <class S>
class ExchangeImpl : public TestExchange {
 public:
  ExchangeImpl(S& stream, TestRequest req) : stream_(stream), req_(std::move(req)) {}

  const TestRequest& Request() const override { return req_; }

  asio::awaitable<bool> Write(std::string_view raw) override {
    error_code ec;
    co_await asio::async_write(stream_, asio::buffer(raw.data(), raw.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    // A failed write ends the connection through `KeepGoing`, even when the handler ignores the
    // result.
    if (ec) gone_ = true;
    co_return !ec;
  }

  asio::awaitable<void> Sleep(std::chrono::milliseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> Wait(TestGate& gate) override {
    auto ex = co_await asio::this_coro::executor;
    // This timer never expires by itself; the wait ends when the gate's callback cancels it.
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    std::weak_ptr<asio::steady_timer> weak = timer;
    // Open may run on the test's thread, and a timer must not be touched from two threads at once,
    // so the cancel is posted to the connection's executor. Posting also covers a gate that is
    // already open: the cancel can't run before this coroutine suspends in the wait below, where
    // an immediate cancel would find nothing to cancel. The weak pointer lets a late callback skip
    // a timer that is gone.
    gate.OnOpen([ex, weak] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    error_code ec;
    // The cancellation arrives as an error code and is the normal wake-up, so it is dropped.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  void CloseAfter() override { close_after_ = true; }

  bool KeepGoing() const { return !close_after_ && !gone_; }

 private:
  S& stream_;
  TestRequest req_;
  bool close_after_ = false;
  bool gone_ = false;
};

tcp::socket& RawSocket(tcp::socket& s) {
  return s;
}
tcp::socket& RawSocket(ssl::stream<tcp::socket>& s) {
  return s.next_layer();
}

// Serves requests one after another until the read fails, a write has failed or the handler asked
// to close.
template <class S>
asio::awaitable<void> ServeRequests(Impl& impl, S& stream, int conn_index) {
  // Lives across the loop because a read may take in bytes of the next pipelined request; they
  // stay here for the next parser.
  boost::beast::flat_buffer buffer;
  for (int index = 0;; ++index) {
    bhttp::request_parser<bhttp::string_body> parser;
    // Lifts Beast's default body limit, so large uploads reach the handler.
    parser.body_limit(boost::none);
    error_code ec;
    co_await bhttp::async_read(stream, buffer, parser,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    auto msg = parser.release();
    TestRequest req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    for (const auto& f : msg) req.Header.Add(f.name_string(), f.value());
    req.Body = std::move(msg.body());
    req.Connection = conn_index;
    req.IndexOnConnection = index;
    {
      std::lock_guard lock(impl.mu);
      // Recorded before the handler runs, so a test can see the request while its reply is still
      // held back. This is a copy, as `req` is moved into the exchange next.
      impl.received.push_back(req);
    }
    ExchangeImpl<S> x(stream, std::move(req));
    co_await impl.handler(x);
    if (!x.KeepGoing()) break;
  }
  error_code ec;
  // Closes at the TCP level for both stream kinds, so a TLS client gets no close_notify. Errors
  // are ignored, as the peer may have gone first.
  RawSocket(stream).shutdown(tcp::socket::shutdown_both, ec);
  RawSocket(stream).close(ec);
}

asio::awaitable<void> ServeConnection(Impl& impl, tcp::socket socket, int conn_index) {
  // Turns off Nagle's delay, so small separate writes are not held back to be merged.
  socket.set_option(tcp::no_delay(true));
  if (impl.tls) {
    ssl::stream<tcp::socket> stream(std::move(socket), *impl.tls);
    error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && SSL_session_reused(stream.native_handle())) impl.resumed.fetch_add(1);
    if (!ec) co_await ServeRequests(impl, stream, conn_index);
  } else {
    co_await ServeRequests(impl, socket, conn_index);
  }
  // Reached after the socket is closed, and also after a failed handshake, which counts as
  // accepted and closed but yields no request.
  impl.closed.fetch_add(1);
}

// Completion handler of the spawned coroutines: it prints a standard exception, such as one thrown
// by a test's handler, so that it doesn't escape from `io.run()` and end the process.
void Report(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "test server task failed: %s\n", ex.what());
  }
}

asio::awaitable<void> AcceptLoop(Impl& impl) {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await impl.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // fetch_add returns the old value, so the first connection is number 0 while `accepted`
    // becomes 1.
    int index = impl.accepted.fetch_add(1);
    asio::co_spawn(impl.io, ServeConnection(impl, std::move(socket), index), Report);
  }
}

}  // namespace

HttpTestServer::HttpTestServer(Handler handler, const TestCertificate* tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->CertPEM));
    impl_->tls->use_private_key(asio::buffer(tls->KeyPEM), ssl::context::pem);
  }
  // Port 0 lets the system choose; `Port` reads the choice back from the acceptor.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, AcceptLoop(*impl_), Report);
  // Started last: the socket already listens and the accept loop is queued, so clients may connect
  // as soon as the constructor returns.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

int HttpTestServer::Resumed() const {
  return impl_->resumed.load();
}

HttpTestServer::~HttpTestServer() {
  // Stopping doesn't wait for handlers; coroutines still suspended are destroyed with the
  // io_context. The join must come before that, as the thread uses `impl_`.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t HttpTestServer::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string HttpTestServer::URL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", Port());
}

int HttpTestServer::Accepted() const {
  return impl_->accepted.load();
}

int HttpTestServer::Closed() const {
  return impl_->closed.load();
}

std::vector<TestRequest> HttpTestServer::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The reason phrase is always "Status": status 200 with body "hi" starts "HTTP/1.1 200 Status" and
// carries "Content-Length: 2". The length is added after `headers`, so a caller that passes its
// own sends the field twice.
std::string RawResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                        std::string_view body) {
  std::string out = fmt::format("HTTP/1.1 {} Status\r\n", status);
  for (const auto& [k, v] : headers) out += fmt::format("{}: {}\r\n", k, v);
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return out;
}

// The size is in hexadecimal, as chunked coding requires: 26 bytes of data start with "1a".
std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

}  // namespace quorvex::testing
