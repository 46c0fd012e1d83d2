// The overall deadline (client timeout or context deadline) and the context's cancellation, at
// every stage of an exchange, the body included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/http/client.hpp"
#include "support/http_test_server.hpp"
#include "support/io_thread.hpp"

namespace quorvex::common::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Eventually;
using testing::HttpTestServer;
using testing::RawResponse;
using testing::TestExchange;
using testing::TestGate;
using testing::TestIoThread;

// The point at which the server stops sending: before any byte of the answer, or after half of a
// body whose framing is a length or chunks.
enum class Stall { kBeforeHead, kMidBody, kMidChunkedBody };

// Builds a handler that sends the answer up to the chosen point, waits for the gate and then sends
// the rest. It holds the gate by reference, so the gate must outlive the server; the tests declare
// it first, which destroys it last.
HttpTestServer::Handler Staller(Stall where, TestGate& gate) {
  return [where, &gate](TestExchange& x) -> asio::awaitable<void> {
    switch (where) {
      case Stall::kBeforeHead:
        co_await x.Wait(gate);
        co_await x.Write(RawResponse(200, {}, "late"));
        break;
      case Stall::kMidBody:
        // The head promises 20 bytes and only 10 follow, so the client has to keep waiting for the
        // second half.
        co_await x.Write("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789");
        co_await x.Wait(gate);
        co_await x.Write("0123456789");
        break;
      case Stall::kMidChunkedBody:
        co_await x.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         testing::Chunk("0123456789"));
        co_await x.Wait(gate);
        // The empty chunk is the zero-size one that ends a chunked body.
        co_await x.Write(testing::Chunk("0123456789") + testing::Chunk(""));
        break;
    }
  };
}

TEST(ClientDeadline, EndsTheExchangeWhereverItStands) {
  struct Case {
    std::string name;
    Nanos timeout;                   // client timeout
    std::optional<Nanos> ctx_limit;  // context deadline
    Stall stall;
    std::string text;  // what the error says after the URL
  };
  // A client timeout adds a suffix naming the stage it interrupted, while a context deadline gives
  // the bare text. The fourth row sets both, 30 s and 300 ms, and expects the earlier one to win.
  const std::vector<Case> cases = {
      {"timeout awaiting head",
       300ms,
       {},
       Stall::kBeforeHead,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"timeout in the body",
       300ms,
       {},
       Stall::kMidBody,
       "context deadline exceeded (Client.Timeout exceeded while reading body)"},
      {"timeout in a chunked body",
       300ms,
       {},
       Stall::kMidChunkedBody,
       "context deadline exceeded (Client.Timeout exceeded while reading body)"},
      {"context deadline before the timeout", 30s, 300ms, Stall::kMidBody,
       "context deadline exceeded"},
      {"context deadline without a timeout", Nanos(0), 300ms, Stall::kBeforeHead,
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestGate gate;
    HttpTestServer server(Staller(c.stall, gate));
    TestIoThread loop;
    ClientOptions opts;
    opts.Timeout = c.timeout;
    Client client(opts);
    auto ctx = Context::Background();
    if (c.ctx_limit) ctx = ctx.WithTimeout(*c.ctx_limit);
    ClientRequest req{"GET", server.URL() + "/slow", {}, ""};

    auto start = Clock::now();
    auto resp = loop.Run(client.Do(ctx, req));
    auto took = Clock::now() - start;
    // Opened only after the client has returned, so the deadline and not a late answer ended the
    // exchange; the stalled handler can then run to its end.
    gate.Open();
    ASSERT_FALSE(resp.ok());
    // Both kinds of limit must be recognizable as the same sentinel, whatever the text says.
    EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded)) << resp.error().Message();
    EXPECT_EQ(resp.error().Message(), "Get \"" + req.URL + "\": " + c.text);
    // The limit is 300 ms in each row, so 250 ms leaves room for timer slack. The upper bound lies
    // far below the 30 s timeout of the fourth row and would expose a client that waited for that
    // instead.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
}

// The client timeout covers the whole exchange, not just the call that opens the stream: it must
// still interrupt a Read made after Stream has returned.
TEST(ClientDeadline, CoversAStreamedBodyReadLater) {
  TestGate gate;
  HttpTestServer server(Staller(Stall::kMidChunkedBody, gate));
  TestIoThread loop;
  ClientOptions opts;
  opts.Timeout = 400ms;
  Client client(opts);
  auto start = Clock::now();
  // The coroutine uses the captures of a temporary closure. That closure lives until the end of
  // this full expression, and Run does not return before it has the result.
  auto [first, err] = loop.Run([&]() -> asio::awaitable<std::pair<std::string, Error>> {
    auto s = co_await client.Stream(Context::Background(),
                                    ClientRequest{"GET", server.URL() + "/", {}, ""});
    if (!s.ok()) co_return std::pair{std::string(), s.error()};
    char buf[64];
    auto n = co_await (*s)->Read(buf, sizeof(buf));
    if (!n.ok()) co_return std::pair{std::string(), n.error()};
    std::string got(buf, *n);
    auto more = co_await (*s)->Read(buf, sizeof(buf));  // the server stalls here
    // If the second read succeeded, this error would be empty and the assertion on err would fail.
    co_return std::pair{got, more.error()};
  }());
  auto took = Clock::now() - start;
  gate.Open();
  // The bytes that came before the stall are delivered normally; only the read that has to wait
  // fails.
  EXPECT_EQ(first, "0123456789");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
}

TEST(ClientDeadline, CancellationAbortsTheExchange) {
  for (auto stall : {Stall::kBeforeHead, Stall::kMidBody}) {
    SCOPED_TRACE(static_cast<int>(stall));
    TestGate gate;
    HttpTestServer server(Staller(stall, gate));
    TestIoThread loop;
    Client client;
    auto [ctx, cancel] = Context::Background().WithCancel();
    // Launched rather than run, so that this thread stays free to cancel while the exchange is in
    // progress.
    auto pending = testing::Launch(
        loop.io(), client.Do(ctx, ClientRequest{"POST", server.URL() + "/x", {}, "{}"}));
    // Cancelling earlier could hit the connection setup instead. Once the request has been
    // received, the short sleep gives the client time to reach the stall, which for kMidBody lies
    // after the first 10 bytes.
    ASSERT_TRUE(Eventually([&] { return server.Received().size() == 1; }));
    std::this_thread::sleep_for(50ms);
    std::thread canceller(cancel);  // the callback fires on a thread of no I/O context
    auto resp = *pending.get();
    canceller.join();
    gate.Open();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(Is(resp.error(), ErrCanceled)) << resp.error().Message();
    EXPECT_EQ(resp.error().Message(), "Post \"" + server.URL() + "/x\": context canceled");
    // An exchange broken off midway leaves the rest of an answer outstanding, so the connection
    // cannot be used again and the server must see it closed.
    EXPECT_TRUE(Eventually([&] { return server.Closed() == 1; }));
  }
}

// A context that has already ended is noticed before dialing: the server must not even see a
// connection, be it cancelled or past its deadline.
TEST(ClientDeadline, CancelledContextSendsNothing) {
  HttpTestServer server(
      [](TestExchange& x) -> asio::awaitable<void> { co_await x.Write(RawResponse(200, {}, "")); });
  TestIoThread loop;
  Client client;
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto resp = loop.Run(client.Do(ctx, ClientRequest{"GET", server.URL() + "/", {}, ""}));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_EQ(server.Accepted(), 0);

  auto expired = Context::Background().WithTimeout(-1s);
  resp = loop.Run(client.Do(expired, ClientRequest{"GET", server.URL() + "/", {}, ""}));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(Is(resp.error(), ErrDeadlineExceeded));
  EXPECT_EQ(server.Accepted(), 0);
}

// The request runs under a context detached from the caller's, so cancelling the caller halfway
// through the body must not disturb it.
TEST(ClientDeadline, DetachedContextOutlivesTheCallersCancellation) {
  TestGate gate;
  HttpTestServer server(Staller(Stall::kMidBody, gate));
  TestIoThread loop;
  Client client;
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto pending = testing::Launch(
      loop.io(), client.Do(ctx.WithoutCancel(), ClientRequest{"GET", server.URL() + "/", {}, ""}));
  ASSERT_TRUE(Eventually([&] { return server.Received().size() == 1; }));
  cancel();
  // Gives a wrongly delivered cancellation time to take effect before the gate lets the body
  // finish.
  std::this_thread::sleep_for(100ms);
  gate.Open();
  auto resp = *pending.get();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // Both halves of 10 bytes, the one sent before the cancellation and the one sent after it.
  EXPECT_EQ(resp->Body, "01234567890123456789");
}

TEST(ClientDeadline, FinishedExchangeIgnoresLaterCancellation) {
  HttpTestServer server([](TestExchange& x) -> asio::awaitable<void> {
    co_await x.Write(RawResponse(200, {}, "done"));
  });
  TestIoThread loop;
  Client client;
  auto [ctx, cancel] = Context::Background().WithCancel();
  ClientRequest req{"GET", server.URL() + "/", {}, ""};
  auto resp = loop.Run(client.Do(ctx, req));
  ASSERT_TRUE(resp.ok());
  // Cancelled only after the answer is complete, when the connection may already be waiting for
  // the next request.
  cancel();
  // The pooled connection was not touched by the late cancellation.
  auto again = loop.Run(client.Do(Context::Background(), req));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  // Two requests over one accepted connection prove the reuse; a connection closed by the
  // cancellation would have forced a second dial and a count of 2.
  EXPECT_EQ(server.Accepted(), 1);
}

}  // namespace
}  // namespace quorvex::common::http
