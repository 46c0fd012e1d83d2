// Keep-alive connection reuse: when a connection is reused, when it is not, and what happens
// to connections the server closed while they waited in the pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/http/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "support/http_test_server.hpp"
#include "support/io_thread.hpp"

namespace quorvex::common::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using testing::RawResponse;
using testing::TestExchange;
using testing::TestIoThread;

// Sends requests through a Client to a scripted test server and judges pooling from the server's
// side: Accepted counts connections opened, Closed counts connections ended, and Received lists
// the requests that arrived. The usual pattern is one request that fills the pool and a later one
// that shows whether its connection is taken again. The client's awaitables run on a TestIoThread
// or an IoPool context while the test thread waits for their results. The server notices a close a
// little after the client acts, so checks that expect one poll with Eventually.
HttpTestServer::Handler Answer(std::string body) {
  // The lambda keeps its own copy of the text, because it runs after Answer has returned and the
  // parameter is gone.
  return [body](TestExchange& x) -> asio::awaitable<void> {
    co_await x.Write(RawResponse(200, {}, body));
  };
}

TEST(ClientPool, SequentialRequestsShareOneConnection) {
  HttpTestServer server(Answer("ok"));
  TestIoThread loop;
  Client client;
  for (const char* method : {"GET", "POST", "GET"}) {
    auto resp = loop.Run(
        client.Do(Context::Background(), ClientRequest{method, server.URL() + "/", {}, "x"}));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->Body, "ok");
  }
  EXPECT_EQ(server.Accepted(), 1);
  std::vector<int> order;
  // IndexOnConnection counts from 0 within one connection, so 0, 1, 2 means the three requests
  // travelled in turn on the same one. A second connection would start again at 0.
  for (const auto& r : server.Received()) order.push_back(r.IndexOnConnection);
  EXPECT_THAT(order, ElementsAre(0, 1, 2));
}

TEST(ClientPool, ConnectionsThatAreNotReused) {
  struct Case {
    std::string name;
    std::string answer;              // raw answer of the server
    bool server_closes;              // the server ends the connection after answering
    // Empty means that the request is sent without setting this field.
    std::string request_connection;  // Connection header of the request
    std::size_t max_idle;
    bool abandon_body;  // read the head only, then drop the streamed answer
  };
  // The abandoned body leaves at least 99990 of its 100000 bytes unread after a read of at most
  // 10, and they would stand in front of the next answer. In the last row Content-Length marks the
  // end of the body, so only the version rules out reuse: HTTP/1.0 does not keep connections open
  // by default.
  const std::vector<Case> cases = {
      {"server says close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       true, "", 32, false},
      {"request says close", RawResponse(200, {}, "ok"), false, "close", 32, false},
      {"pooling off", RawResponse(200, {}, "ok"), false, "", 0, false},
      {"body abandoned", RawResponse(200, {}, std::string(100000, 'b')), false, "", 32, true},
      {"HTTP/1.0 answer", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "", 32, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&c](TestExchange& x) -> asio::awaitable<void> {
      co_await x.Write(c.answer);
      if (c.server_closes) x.CloseAfter();
    });
    TestIoThread loop;
    ClientOptions opts;
    opts.MaxIdleConnsPerOrigin = c.max_idle;
    Client client(opts);
    ClientRequest req{"GET", server.URL() + "/", {}, ""};
    if (!c.request_connection.empty()) req.Header.Set("Connection", c.request_connection);

    // The first round opens a connection and the second would take it from the pool if it had been
    // kept, so two accepted connections mean that it was not.
    for (int i = 0; i < 2; ++i) {
      if (c.abandon_body) {
        // The coroutine reaches its captures through this temporary closure, which lives until the
        // full statement ends. That is long enough because Run returns only with the coroutine's
        // result.
        auto status = loop.Run([&]() -> asio::awaitable<int> {
          auto s = co_await client.Stream(Context::Background(), req);
          if (!s.ok()) co_return -1;
          char buf[10];
          auto n = co_await (*s)->Read(buf, sizeof(buf));
          // EXPECT rather than ASSERT, since the ASSERT macros contain a plain return, which a
          // coroutine may not have. A count of 0 would mean the end of the body.
          EXPECT_TRUE(n.ok() && *n > 0);
          co_return (*s)->StatusCode();  // the answer is dropped here, mid-body
        }());
        EXPECT_EQ(status, 200);
      } else {
        auto resp = loop.Run(client.Do(Context::Background(), req));
        ASSERT_TRUE(resp.ok()) << resp.error().Message();
      }
    }
    EXPECT_EQ(server.Accepted(), 2);
    EXPECT_TRUE(Eventually([&] { return server.Closed() >= 1; }))
        << "the first connection was left open";
  }
}

TEST(ClientPool, ServerClosedIdleConnectionIsReplaced) {
  // Every answer invites reuse, but the server drops the connection right after it.
  HttpTestServer server([](TestExchange& x) -> asio::awaitable<void> {
    co_await x.Write(RawResponse(200, {}, "ok"));
    x.CloseAfter();
  });
  TestIoThread loop;
  Client client;
  auto first = loop.Run(
      client.Do(Context::Background(), ClientRequest{"POST", server.URL() + "/", {}, "1"}));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Waiting here makes the second request meet a pooled connection that is already dead. Without
  // the wait the POST could be written before the close arrives and be lost.
  ASSERT_TRUE(Eventually([&] { return server.Closed() == 1; }));

  // A POST is never repeated once written, so its success shows the stale connection was never
  // used.
  auto second = loop.Run(
      client.Do(Context::Background(), ClientRequest{"POST", server.URL() + "/", {}, "2"}));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(server.Accepted(), 2);
  EXPECT_EQ(server.Received().size(), 2u);
}

// The server reads the second request of a connection and closes without answering: the
// race of a keep-alive timeout on the server side. Only idempotent requests are repeated.
TEST(ClientPool, RequestsLostOnAReusedConnection) {
  struct Case {
    std::string method;
    bool repeated;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", true}, {"PUT", true}, {"DELETE", true}, {"POST", false}, {"PATCH", false}}) {
    SCOPED_TRACE(c.method);
    HttpTestServer server([](TestExchange& x) -> asio::awaitable<void> {
      // Index 1 is the second request on a connection. A repeat goes out on a new connection,
      // where it has index 0 and gets its answer.
      if (x.Request().IndexOnConnection == 1) {
        x.CloseAfter();
        co_return;
      }
      co_await x.Write(RawResponse(200, {}, "ok"));
    });
    TestIoThread loop;
    Client client;
    ClientRequest req{c.method, server.URL() + "/item", {}, "body"};
    ASSERT_TRUE(loop.Run(client.Do(Context::Background(), req)).ok());

    auto second = loop.Run(client.Do(Context::Background(), req));
    if (c.repeated) {
      ASSERT_TRUE(second.ok()) << second.error().Message();
      EXPECT_EQ(second->Body, "ok");
      EXPECT_EQ(server.Accepted(), 2);
      // Three arrivals: the opening request, the lost one and its repeat.
      EXPECT_EQ(server.Received().size(), 3u);
    } else {
      ASSERT_FALSE(second.ok());
      // The failure belongs to the read stage: the request had arrived, as the count of two shows,
      // but no second connection was opened to send it again.
      EXPECT_THAT(second.error().Message(), HasSubstr("read response: "));
      EXPECT_EQ(server.Accepted(), 1);
      EXPECT_EQ(server.Received().size(), 2u);
    }
  }
}

TEST(ClientPool, ConcurrentRequestsOpenConnectionsThatAreThenReused) {
  HttpTestServer server([](TestExchange& x) -> asio::awaitable<void> {
    // Holding the answer for 100 ms keeps the first connection busy while the second request looks
    // for one, so the client has to open another.
    co_await x.Sleep(100ms);
    co_await x.Write(RawResponse(200, {}, "slow"));
  });
  TestIoThread loop;
  Client client;
  ClientRequest req{"GET", server.URL() + "/", {}, ""};
  auto one = testing::Launch(loop.io(), client.Do(Context::Background(), req));
  auto two = testing::Launch(loop.io(), client.Do(Context::Background(), req));
  ASSERT_TRUE(one.get()->ok());
  ASSERT_TRUE(two.get()->ok());
  EXPECT_EQ(server.Accepted(), 2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.Run(client.Do(Context::Background(), req)).ok());
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(ClientPool, IdleConnectionsCloseAfterTheIdleTimeout) {
  HttpTestServer server(Answer("ok"));
  TestIoThread loop;
  ClientOptions opts;
  opts.IdleConnTimeout = 100ms;
  Client client(opts);
  ClientRequest req{"GET", server.URL() + "/", {}, ""};
  ASSERT_TRUE(loop.Run(client.Do(Context::Background(), req)).ok());
  // The server does not end connections by itself here and the client is still alive, so the close
  // has to come from the 100 ms idle timeout. The 3 s limit leaves room for a slow machine.
  EXPECT_TRUE(Eventually([&] { return server.Closed() == 1; }, 3s));
  ASSERT_TRUE(loop.Run(client.Do(Context::Background(), req)).ok());
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(ClientPool, DestroyingTheClientClosesIdleConnections) {
  HttpTestServer server(Answer("ok"));
  TestIoThread loop;
  {
    Client client;
    ASSERT_TRUE(
        loop.Run(client.Do(Context::Background(), ClientRequest{"GET", server.URL() + "/", {}, ""}))
            .ok());
    // Still open at the end of the request, so the close seen below is the work of the client's
    // destructor.
    EXPECT_EQ(server.Closed(), 0);
  }
  EXPECT_TRUE(Eventually([&] { return server.Closed() == 1; }));
}

// Connections belong to the I/O context that made them: each IoPool thread has its own.
TEST(ClientPool, EachIoContextKeepsItsOwnConnections) {
  HttpTestServer server(Answer("ok"));
  runtime::IoPool pool(2);
  pool.Start();
  Client client;
  ClientRequest req{"GET", server.URL() + "/", {}, ""};
  // The first two rounds open connections 0 and 1, and the last two must find them again from the
  // same contexts. RunOn waits for each result, which fixes the order in Received.
  for (std::size_t ctx : {0u, 1u, 0u, 1u}) {
    auto idx = testing::RunOn(pool.Context(ctx), [&]() -> asio::awaitable<std::size_t> {
      auto resp = co_await client.Do(Context::Background(), req);
      EXPECT_TRUE(resp.ok());
      co_return runtime::IoPool::CurrentIndex();
    }());
    EXPECT_EQ(idx, ctx);
  }
  EXPECT_EQ(server.Accepted(), 2);
  std::vector<int> conns;
  for (const auto& r : server.Received()) conns.push_back(r.Connection);
  EXPECT_THAT(conns, ElementsAre(0, 1, 0, 1));
}

}  // namespace
}  // namespace quorvex::common::http
