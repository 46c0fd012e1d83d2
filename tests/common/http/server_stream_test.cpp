// Streamed answers and the client going away while a handler runs.
#include <gtest/gtest.h>

#include <future>

#include "common/http/server.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"

namespace quorvex::common::http {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpClient;
using testing::TestHTTPServer;

// Runs real HTTP exchanges against a test server to check that streamed writes reach the client at
// once, that the connection survives a finished stream, and that a handler learns when its client
// leaves. Routes gives the handlers a pointer to one Shared, where the two sides meet: the test
// opens the gate or waits on started, and the handler posts an Outcome. Each Shared is declared
// before its server, so it is destroyed after it.
constexpr std::string_view kGetHealth = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";

// What a handler saw, handed to the test thread.
struct Outcome {
  Error write_error;
  Error context_error;
  std::chrono::steady_clock::duration elapsed;
};

// Each promise can be set once; a second set_value throws std::future_error. One Shared therefore
// serves a single /long or /ticker request.
struct Shared {
  // Opened by the test to let /events send its second event.
  std::pair<common::Context, CancelFunc> gate = common::Context::Background().WithCancel();
  std::promise<void> started;
  std::promise<Outcome> outcome;
};

void Routes(Router& r, Shared* s) {
  r.GET("/health", [](RequestContext& c) -> asio::awaitable<void> {
    c.String(200, "OK");
    co_return;
  });
  r.GET("/events", [s](RequestContext& c) -> asio::awaitable<void> {
    c.Header("Content-Type", "text/event-stream");
    c.Header("Cache-Control", "no-cache");
    if (co_await c.Write(": connected\n\n")) co_return;
    // Cancelling the gate ends the sleep early, so an error here is the normal wake-up and is
    // ignored. The 10s limit exceeds the 3s the client allows for the first event, so an event
    // held back until the handler moves on fails the test.
    co_await runtime::SleepFor(s->gate.first, 10s);
    if (co_await c.Write("data: second\n\n")) co_return;
    c.String(200, "data: last\n\n");  // buffered: goes out when the handler returns
  });
  r.GET("/long", [s](RequestContext& c) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    s->started.set_value();
    // Sleeping on the request's context makes the client's departure visible: cancellation ends
    // the sleep with an error. The 20s is well beyond the test's 5s waits, so a missed
    // cancellation fails instead of passing late.
    auto err = co_await runtime::SleepFor(c.Context(), 20s);
    s->outcome.set_value({Error(), err, std::chrono::steady_clock::now() - start});
    c.String(200, "late");
  });
  r.GET("/ticker", [s](RequestContext& c) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    if (auto err = co_await c.StartStream()) {
      s->outcome.set_value({err, c.Context().Err(), {}});
      co_return;
    }
    s->started.set_value();
    for (;;) {
      if (auto err = co_await c.Write("tick\n")) {
        s->outcome.set_value({err, c.Context().Err(), std::chrono::steady_clock::now() - start});
        co_return;
      }
      // Sleeping on Background keeps a cancelled request from cutting the pause short; the loop's
      // one way out is a failed Write, whose error goes into the outcome.
      co_await runtime::SleepFor(common::Context::Background(), 20ms);
    }
  });
}

class ServerStreamTest : public ::testing::Test {
 protected:
  Shared shared;
  TestHTTPServer server{[this](Router& r) { Routes(r, &shared); }};
};

TEST_F(ServerStreamTest, EveryWriteIsFlushedAndTheConnectionIsReusable) {
  RawHttpClient client(server.Port());
  ASSERT_TRUE(client.Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = client.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->headers.Get("Cache-Control"), "no-cache");
  EXPECT_FALSE(head->headers.Has("Content-Length"));

  // The handler is parked on the gate: the first event can only be here if it was flushed.
  auto first = client.ReadBodySome(3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, ": connected\n\n");
  shared.gate.second();
  std::string rest;
  while (auto more = client.ReadBodySome(3s)) rest += *more;
  EXPECT_EQ(rest, "data: second\n\ndata: last\n\n");
  EXPECT_TRUE(client.Ended());

  // A second request on the same socket is answered only if the chunked body was properly ended
  // and the connection left open.
  ASSERT_TRUE(client.Send(kGetHealth));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "OK");
}

TEST_F(ServerStreamTest, HTTP10StreamIsDelimitedByClose) {
  // Opened before the request, so the handler does not pause and Read can collect the whole
  // answer.
  shared.gate.second();
  RawHttpClient client(server.Port());
  ASSERT_TRUE(client.Send("GET /events HTTP/1.0\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  EXPECT_EQ(r->body, ": connected\n\ndata: second\n\ndata: last\n\n");
}

TEST(ServerClientGoneTest, ClientLeavingCancelsTheRequestContext) {
  struct Case {
    const char* name;
    void (*leave)(RawHttpClient&);
  };
  for (auto tc : {Case{"close", [](RawHttpClient& c) { c.Close(); }},
                  Case{"half close", [](RawHttpClient& c) { c.ShutdownWrite(); }}}) {
    Shared shared;
    TestHTTPServer server([&](Router& r) { Routes(r, &shared); });
    RawHttpClient client(server.Port());
    ASSERT_TRUE(client.Send("GET /long HTTP/1.1\r\nHost: t\r\n\r\n")) << tc.name;
    // Leaving before the handler has started could end the request without exercising the sleep.
    ASSERT_EQ(shared.started.get_future().wait_for(5s), std::future_status::ready) << tc.name;
    tc.leave(client);
    auto outcome = shared.outcome.get_future();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << tc.name;
    auto o = outcome.get();
    EXPECT_EQ(o.context_error, ErrCanceled) << tc.name;
    EXPECT_LT(o.elapsed, 5s) << tc.name;
  }
}

TEST_F(ServerStreamTest, StreamCutByTheClientFailsWritesAndServerStaysHealthy) {
  {
    RawHttpClient client(server.Port());
    ASSERT_TRUE(client.Send("GET /ticker HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(client.ReadHead());
    auto tick = client.ReadBodySome();
    ASSERT_TRUE(tick);
    // One read may bring several ticks, so just the first five characters are compared.
    EXPECT_EQ(tick->substr(0, 5), "tick\n");
    client.Close();
  }
  auto outcome = shared.outcome.get_future();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  auto o = outcome.get();
  EXPECT_TRUE(o.write_error);
  EXPECT_EQ(o.context_error, ErrCanceled);

  RawHttpClient client(server.Port());
  ASSERT_TRUE(client.Send(kGetHealth));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "OK");
}

}  // namespace
}  // namespace quorvex::common::http
