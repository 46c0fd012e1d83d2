// Listening and graceful stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include "common/http/server.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"
#include "support/run_sync.hpp"

namespace quorvex::common::http {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpClient;
using testing::TestHTTPServer;

// Takes a copy and lowers it in place. The lambda's unsigned char parameter matters: std::tolower
// is undefined for a negative value, which a plain char can give for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Each test declares its own before the server, so it outlives the handlers that hold a pointer to
// it. A promise takes one value only: a second request to /slow or /stream on the same Shared
// would throw from set_value.
struct Shared {
  std::promise<void> started;
  std::promise<std::pair<Error, Error>> stream_end;  // write error, context error
};

void Routes(Router& r, Shared* s) {
  r.GET("/health", [](RequestContext& c) -> asio::awaitable<void> {
    c.String(200, "OK");
    co_return;
  });
  // Leaves `started` alone, because the load test sends this request 100 times and a promise can
  // be set once.
  r.GET("/work", [](RequestContext& c) -> asio::awaitable<void> {
    // Sleeps on the background context rather than the request's, so a cancelled request does not
    // shorten the work.
    co_await runtime::SleepFor(common::Context::Background(), 300ms);
    c.String(200, "worked");
  });
  r.POST("/upload", [](RequestContext& c) -> asio::awaitable<void> {
    c.String(200, std::to_string(c.Request().body.size()));
    co_return;
  });
  r.GET("/slow", [s](RequestContext& c) -> asio::awaitable<void> {
    // Set before the sleep, so a test that waits for it can begin its stop while the answer is
    // still 400 ms away.
    s->started.set_value();
    co_await runtime::SleepFor(common::Context::Background(), 400ms);
    c.String(200, "done");
  });
  // Far longer than the 50 ms stop it is used with, so the handler is still asleep when that stop
  // gives up.
  r.GET("/stuck", [](RequestContext& c) -> asio::awaitable<void> {
    co_await runtime::SleepFor(common::Context::Background(), 60s);
    c.String(200, "late");
  });
  r.GET("/stream", [s](RequestContext& c) -> asio::awaitable<void> {
    s->started.set_value();
    for (;;) {
      // A failed write is the only way out of the loop. The context's error is taken right after
      // it, so the test sees both as the handler saw them at that moment.
      if (auto err = co_await c.Write("beat\n")) {
        s->stream_end.set_value({err, c.Context().Err()});
        co_return;
      }
      co_await runtime::SleepFor(common::Context::Background(), 50ms);
    }
  });
}

TEST(ServerListenTest, ReportsBoundAddressAndListenFailures) {
  Shared shared;
  // Stays up for the whole test: its port is the one the first case below finds taken.
  TestHTTPServer running([&](Router& r) { Routes(r, &shared); });
  ASSERT_NE(running.Port(), 0);
  EXPECT_EQ(running.Server().Address(), "127.0.0.1:" + std::to_string(running.Port()));

  struct Case {
    std::string addr;
    const char* want;
  };
  // One address per way to fail: a port in use, no port at all, a port that is not a number, and
  // 70000, which is above the 16-bit limit of 65535.
  for (const auto& tc : {
           Case{"127.0.0.1:" + std::to_string(running.Port()), "address already in use"},
           Case{"127.0.0.1", "missing port"},
           Case{"127.0.0.1:http8080", "invalid port"},
           Case{"127.0.0.1:70000", "invalid port"},
       }) {
    runtime::IoPool pool(1);
    pool.Start();
    Router router;
    ServerOptions options;
    options.Addr = tc.addr;
    Server server(pool, router, options);
    // ListenAndServe returns the listen error instead of serving, so the caller can log it.
    auto err = quorvex::testing::RunOn(pool.Context(0), server.ListenAndServe());
    ASSERT_TRUE(err) << tc.addr;
    // Only the message is lowered, since the wanted texts are already lower case. The address is
    // then looked for in the message as it stands.
    EXPECT_NE(Lower(err.Message()).find(tc.want), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find(tc.addr), std::string::npos) << err.Message();
    EXPECT_EQ(server.Port(), 0);
    pool.Stop();
  }

  // The server that owns the port must still answer after another one tried to bind it.
  RawHttpClient client(running.Port());
  ASSERT_TRUE(client.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "OK");
}

TEST(ServerListenTest, ResolvesHostNames) {
  runtime::IoPool pool(1);
  pool.Start();
  Router router;
  ServerOptions options;
  // Port 0 lets the system pick a free port, so the expected address is built from what Port()
  // reports after listening.
  options.Addr = "localhost:0";
  Server server(pool, router, options);
  auto err = quorvex::testing::RunOn(pool.Context(0), server.Listen());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(server.Address(), "127.0.0.1:" + std::to_string(server.Port()));
  // Stop runs as a coroutine on the pool's own context, so it has to finish before the pool is
  // stopped.
  auto stop = quorvex::testing::RunOn(pool.Context(0),
                                      server.Stop(common::Context::Background().WithTimeout(1s)));
  EXPECT_FALSE(stop);
  pool.Stop();
}

TEST(ServerStopTest, RequestInFlightCompletes) {
  Shared shared;
  TestHTTPServer server([&](Router& r) { Routes(r, &shared); });
  RawHttpClient client(server.Port());
  ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Without this wait the stop could begin before the request reached its handler, and the test
  // would no longer cover a request in flight.
  ASSERT_EQ(shared.started.get_future().wait_for(5s), std::future_status::ready);

  // Stop blocks until the server is done, so it runs on another thread while this one reads the
  // answer.
  auto stopped = std::async(std::launch::async, [&] { return server.Stop(5s); });
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  // The request did not ask for this: HTTP/1.1 keeps connections open by default, so the header
  // comes from the stop.
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed(2s));

  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), Error());
  auto served = server.ServeResult(2s);
  ASSERT_TRUE(served);
  // The two results differ on a clean stop: Stop gives an empty error, while the serving side ends
  // with ErrServerClosed.
  EXPECT_EQ(*served, ErrServerClosed);
  RawHttpClient late(server.Port());
  EXPECT_FALSE(late.Connected());
}

// A kept-alive connection closes at once; one that never sent a byte gets the moment a request
// right behind its connection needs.
TEST(ServerStopTest, IdleConnectionsCloseWithoutHoldingTheStop) {
  Shared shared;
  TestHTTPServer server([&](Router& r) { Routes(r, &shared); });
  RawHttpClient idle(server.Port());
  ASSERT_TRUE(idle.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Reading the whole answer first makes this connection idle between requests rather than busy
  // with one.
  ASSERT_TRUE(idle.Read());
  RawHttpClient fresh(server.Port());  // connected, nothing sent yet

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(10s), Error());
  // Well below the 10 s grace period, so a stop that waited it out for either connection would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(idle.WaitClosed(2s));
  EXPECT_TRUE(fresh.WaitClosed(2s));
}

// A client that connected just before the stop sends its request right after: the server waits
// for it rather than closing the silent connection at once, which met the request with a reset
// (the chaos run's clients saw "socket hang up" at the proxy's SIGTERM).
TEST(ServerStopTest, ARequestRightBehindItsConnectionIsServed) {
  Shared shared;
  TestHTTPServer server([&](Router& r) { Routes(r, &shared); });
  RawHttpClient client(server.Port());
  ASSERT_TRUE(client.Connected());

  auto stopped = std::async(std::launch::async, [&] { return server.Stop(10s); });
  // Gives the stop time to begin while the client is still silent; sent earlier, the request could
  // be served as an ordinary one.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = client.Read(3s);
  ASSERT_TRUE(r) << "the request met a closed connection";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), Error());
}

TEST(ServerStopTest, OpenStreamIsCutAtTheDeadline) {
  Shared shared;
  TestHTTPServer server([&](Router& r) { Routes(r, &shared); });
  RawHttpClient client(server.Port());
  ASSERT_TRUE(client.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Takes the head off the connection, so the later reads return body bytes only.
  ASSERT_TRUE(client.ReadHead());
  ASSERT_EQ(shared.started.get_future().wait_for(5s), std::future_status::ready);

  auto start = std::chrono::steady_clock::now();
  auto err = server.Stop(300ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  // The lower bound shows that the stop gave the stream its time; 50 ms of the 300 ms are left as
  // slack for timing.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);

  // The stream kept flowing until the deadline, then ended without its final chunk.
  std::string received;
  while (auto more = client.ReadBodySome(3s)) received += *more;
  EXPECT_NE(received.find("beat\n"), std::string::npos);
  EXPECT_FALSE(client.Ended());

  // The handler may have set the value already. The promise keeps it, so asking for the future
  // this late loses nothing.
  auto stream_end = shared.stream_end.get_future();
  ASSERT_EQ(stream_end.wait_for(5s), std::future_status::ready);
  auto [write_err, ctx_err] = stream_end.get();
  EXPECT_EQ(write_err, ErrServerStopped);
  EXPECT_EQ(ctx_err, ErrCanceled);
}

// The pool stops right after a stop that ran out of time: the connection whose handler still
// runs is dropped with the pool, and nothing of the server stays behind.
TEST(ServerStopTest, AConnectionDroppedWithItsPoolFreesTheServer) {
  Shared shared;
  // Held by pointer so that the test can destroy the server before its last check.
  auto server = std::make_unique<TestHTTPServer>([&](Router& r) { Routes(r, &shared); });
  RawHttpClient client(server->Port());
  ASSERT_TRUE(client.Send("GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n"));
  // /stuck does not signal its start, so a fixed pause gives the request time to reach the
  // handler.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Is(server->Stop(50ms), ErrDeadlineExceeded));
  // Taken before the reset and does not keep the sink alive. If it has not expired afterwards,
  // something still owns the sink.
  auto sink = server->LogSink();
  server.reset();
  EXPECT_TRUE(sink.expired());
}

TEST(ServerStopTest, StopUnderLoadAnswersEveryRequestItAccepted) {
  Shared shared;
  TestHTTPServer server([&](Router& r) { Routes(r, &shared); });
  constexpr int kClients = 100;
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  // All clients connect before the first request goes out, so the stop meets 100 open connections.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Connected()) << i;
  }
  // Every request is sent, then the stop begins at once: some are being served, some are still
  // in the socket, unread.
  for (auto& c : clients) ASSERT_TRUE(c->Send("GET /work HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto start = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { return server.Stop(10s); });

  int answered = 0;
  for (int i = 0; i < kClients; ++i) {
    // Answers are read one client after another; those that arrive early wait in their sockets.
    auto r = clients[static_cast<std::size_t>(i)]->Read(5s);
    ASSERT_TRUE(r) << "request " << i << " got no answer";
    EXPECT_EQ(r->status, 200) << i;
    EXPECT_EQ(r->body, "worked") << i;
    EXPECT_EQ(r->headers.Get("Connection"), "close") << i;
    ++answered;
  }
  EXPECT_EQ(answered, kClients);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), Error());
  // As long as the longest request, not the grace period.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ServerStopTest, ClientsInTheMiddleOfARequestGet503AndDoNotHoldTheStop) {
  Shared shared;
  TestHTTPServer server([&](Router& r) { Routes(r, &shared); });
  RawHttpClient trickler(server.Port());
  // Announces 1000 bytes and sends 2. At one byte every 20 ms the other 998 would take about 20 s,
  // so the body cannot complete within the 10 s stop.
  ASSERT_TRUE(trickler.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nab"));
  RawHttpClient half_header(server.Port());
  // Breaks off inside a header line, so the server has no complete request to route.
  ASSERT_TRUE(half_header.Send("GET /health HTTP/1.1\r\nHost:"));
  // Atomic because the feeder thread reads it while the test thread writes it.
  std::atomic<bool> trickling{true};
  std::thread feeder([&] {
    while (trickling && trickler.Send("x")) std::this_thread::sleep_for(20ms);
  });
  std::this_thread::sleep_for(200ms);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(10s), Error());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  for (auto* c : {&trickler, &half_header}) {
    auto r = c->Read(3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
  }
  // Cleared before the join, so the feeder leaves its loop even if its sends still succeed.
  trickling = false;
  feeder.join();
}

}  // namespace
}  // namespace quorvex::common::http
