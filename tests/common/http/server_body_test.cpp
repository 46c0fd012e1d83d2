// When the server reads a request's body: only once the route's endpoint wants it, so that a
// request refused on its header (no token) costs no body memory; and how much body memory all
// connections may hold at once.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/http/server.hpp"
#include "common/runtime/io_pool.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"

namespace quorvex::common::http {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpClient;
using testing::TestHTTPServer;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> Echo(RequestContext& c) {
  c.Data(200, "application/octet-stream", c.Request().body);
  co_return;
}

// A stand-in for authentication: decides on the header alone.
asio::awaitable<void> RequireToken(RequestContext& c) {
  if (c.GetHeader("Authorization").empty()) {
    c.AbortWithStatus(401);
    co_return;
  }
  co_await c.Next();
}

void Routes(Router& r) {
  r.POST("/guarded", RequireToken, Echo);
  r.POST("/echo", Echo);
  // Judges the header for longer than the request's deadline.
  r.POST(
      "/slow-filter",
      [](RequestContext& c) -> asio::awaitable<void> {
        co_await runtime::SleepFor(c.Context(), 700ms);
        co_await c.Next();
      },
      Echo);
}

std::string Head(std::string_view path, std::size_t length, std::string_view more = "") {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(more) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(ServerBody, RefusedOnTheHeaderTheBodyIsNeverWaitedFor) {
  ServerOptions o;
  o.ReadTimeout = 20s;
  TestHTTPServer server(Routes, o);
  struct Case {
    const char* name;
    std::string request;  // a head and the start of a body whose rest never comes
    int status;
  } cases[] = {
      {"no token", Head("/guarded", 8u << 20) + std::string(4096, 'b'), 401},
      {"no token, waiting for the go-ahead", Head("/guarded", 8u << 20, "Expect: 100-continue\r\n"),
       401},
      {"no route", Head("/nowhere", 8u << 20) + std::string(4096, 'b'), 404},
  };
  for (const auto& c : cases) {
    RawHttpClient client(server.Port());
    const auto start = Clock::now();
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    // Not after the request's 20-second deadline: at once, and never "100 Continue" first.
    auto r = client.Read(3s);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->headers.Get("Connection"), "close") << c.name;
    EXPECT_LT(Clock::now() - start, 2s) << c.name;
    // The rest of the body would be taken for the next request: the connection goes.
    EXPECT_TRUE(client.WaitClosed(3s)) << c.name;
  }
}

TEST(ServerBody, AcceptedBodiesAreReadInFullWhenTheEndpointRuns) {
  TestHTTPServer server(Routes);
  const std::string body(300 * 1024, 'x');

  // Arriving in pieces after the header; the connection stays usable.
  RawHttpClient client(server.Port());
  ASSERT_TRUE(
      client.Send(Head("/guarded", body.size(), "Authorization: t\r\n") + body.substr(0, 1000)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.Send(body.substr(1000, 100000)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.Send(body.substr(101000)));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, body);
  EXPECT_NE(r->headers.Get("Connection"), "close");
  ASSERT_TRUE(client.Send(Head("/echo", 4) + "next"));
  r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "next");

  // A client waiting for the go-ahead gets it once the filters let the request through.
  RawHttpClient waiting(server.Port());
  ASSERT_TRUE(waiting.Send(Head("/guarded", 4, "Authorization: t\r\nExpect: 100-continue\r\n")));
  auto interim = waiting.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(waiting.Send("pong"));
  r = waiting.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "pong");
}

// The request's deadline counts from its first byte, also while the filters judge the header:
// when it has passed by the time the body is wanted, the missing rest is not waited for.
TEST(ServerBody, ADeadlinePassedWhileTheHeaderWasJudgedEndsTheRead) {
  ServerOptions o;
  o.ReadTimeout = 300ms;
  TestHTTPServer server(Routes, o);
  RawHttpClient client(server.Port());
  const auto start = Clock::now();
  ASSERT_TRUE(client.Send(Head("/slow-filter", 100) + std::string(10, 'b')));
  auto r = client.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 408);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(client.WaitClosed(3s));
}

TEST(ServerBody, BodiesInFlightShareOneBudget) {
  ServerOptions o;
  o.ReadTimeout = 20s;
  o.MaxBodyBytes = 8u << 20;
  o.MaxBodyBytesInFlight = 2u << 20;
  TestHTTPServer server(Routes, o);

  // A large upload half sent holds most of the budget while its client stalls.
  const std::string big(3u << 19, 'L');  // 1.5 MiB
  RawHttpClient stalled(server.Port());
  ASSERT_TRUE(stalled.Send(Head("/echo", big.size()) + big.substr(0, 1200 * 1024)));

  // Once the server has taken in what arrived, other bodies find no room.
  const std::string small(128 * 1024, 's');
  int status = 0;
  const auto deadline = Clock::now() + 5s;
  while (status != 503 && Clock::now() < deadline) {
    RawHttpClient other(server.Port());
    ASSERT_TRUE(other.Send(Head("/echo", small.size()) + small));
    auto r = other.Read();
    ASSERT_TRUE(r);
    status = r->status;
    if (status == 503) {
      EXPECT_EQ(r->headers.Get("Connection"), "close");
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(status, 503);
  EXPECT_NE(server.Logs().find(R"("status":503)"), std::string::npos);

  // The stalled upload completes, and what it held is given back.
  ASSERT_TRUE(stalled.Send(big.substr(1200 * 1024)));
  auto r = stalled.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, big);
  RawHttpClient after(server.Port());
  ASSERT_TRUE(after.Send(Head("/echo", small.size()) + small));
  r = after.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), small.size());
}

}  // namespace
}  // namespace quorvex::common::http
