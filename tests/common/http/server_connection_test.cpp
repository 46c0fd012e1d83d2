// Connection handling of the HTTP server over real sockets: keep-alive, pipelining, closing
// rules, limits, the read-header timeout, malformed requests and failing handlers.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/http/server.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"

namespace quorvex::common::http {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpClient;
using testing::TestHTTPServer;

void Routes(Router& r) {
  r.GET("/health", [](RequestContext& c) -> asio::awaitable<void> {
    c.String(200, "OK");
    co_return;
  });
  r.POST("/echo", [](RequestContext& c) -> asio::awaitable<void> {
    c.Data(200, "application/octet-stream", c.Request().body);
    co_return;
  });
  // The peer address includes the client's port, so two equal answers show that both requests used
  // one connection.
  r.GET("/peer", [](RequestContext& c) -> asio::awaitable<void> {
    c.String(200, c.Request().remote_addr);
    co_return;
  });
  r.GET("/path/:name", [](RequestContext& c) -> asio::awaitable<void> {
    // Joins the decoded path parameter, the query as sent and the decoded value of x, so one
    // answer shows what was decoded and what was left alone.
    c.String(200, std::string(c.Param("name")) + "|" + c.Request().raw_query + "|" + c.Query("x"));
    co_return;
  });
  r.GET("/close", [](RequestContext& c) -> asio::awaitable<void> {
    // The handler asks for the close through an ordinary response header, and the server has to
    // act on it as well as send it.
    c.Header("Connection", "close");
    c.String(200, "bye");
    co_return;
  });
  // Registered explicitly, since a GET route does not answer HEAD. The six bytes written serve to
  // produce a Content-Length.
  r.HEAD("/head", [](RequestContext& c) -> asio::awaitable<void> {
    c.String(200, "abcdef");
    co_return;
  });
  r.GET("/throw", [](RequestContext&) -> asio::awaitable<void> {
    throw std::runtime_error("boom in handler");
    // Unreachable, but needed for the lambda to be a coroutine that throws when awaited.
    co_return;
  });
  r.GET("/throw-after-write", [](RequestContext& c) -> asio::awaitable<void> {
    // The answer counts as written before the throw, which separates this route from the plain
    // throwing one: a 500 can no longer take its place.
    c.String(200, "half");
    throw std::runtime_error("late boom");
    co_return;
  });
}

// Low limits let the tests cross them with a few kilobytes and a short wait. Several cases below
// depend on these exact numbers.
ServerOptions SmallLimits() {
  ServerOptions o;
  o.MaxBodyBytes = 1024;
  o.MaxHeaderBytes = 4096;
  o.ReadHeaderTimeout = 300ms;
  return o;
}

class ServerConnectionTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each gets its own server, and connections
  // and logs do not carry over.
  TestHTTPServer server{Routes, SmallLimits()};
};

constexpr std::string_view kGetHealth = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";

TEST_F(ServerConnectionTest, KeepAliveReusesTheConnection) {
  RawHttpClient client(server.Port());
  ASSERT_TRUE(client.Connected());
  std::string first_peer;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send("GET /peer HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200);
    // Staying open is the default in HTTP/1.1, so the server sends no Connection header for it.
    EXPECT_FALSE(r->headers.Has("Connection"));
    EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(r->body.size()));
    EXPECT_TRUE(r->headers.Has("Date"));
    // The first answer is the reference; a reconnect would come from another port and change the
    // text.
    if (i == 0) first_peer = r->body;
    EXPECT_EQ(r->body, first_peer);
  }
  EXPECT_NE(first_peer.find("127.0.0.1:"), std::string::npos);
}

TEST_F(ServerConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  RawHttpClient client(server.Port());
  // All four requests go out in one send, so the server must keep the bytes past the end of one
  // request for the next. The body "ping" is followed at once by GET, which makes its length of 4
  // decisive, and the 404 in the middle must not end the connection.
  ASSERT_TRUE(
      client.Send("GET /path/one?x=1 HTTP/1.1\r\nHost: t\r\n\r\n"
                  "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nping"
                  "GET /nowhere HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /path/two HTTP/1.1\r\nHost: t\r\n\r\n"));
  struct Want {
    int status;
    const char* body;
  };
  for (auto want : {Want{200, "one|x=1|1"}, Want{200, "ping"}, Want{404, "404 page not found"},
                    Want{200, "two||"}}) {
    auto r = client.Read();
    ASSERT_TRUE(r) << want.body;
    EXPECT_EQ(r->status, want.status);
    EXPECT_EQ(r->body, want.body);
  }
}

TEST_F(ServerConnectionTest, ClosingRules) {
  struct Case {
    const char* name;
    const char* request;
    // An empty string here means that the header is absent.
    const char* connection_header;
    bool closed;
  };
  for (const auto& tc : {
           Case{"1.1 default", "GET /health HTTP/1.1\r\nHost: t\r\n\r\n", "", false},
           Case{"1.1 close", "GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                "close", true},
           Case{"1.0 default", "GET /health HTTP/1.0\r\n\r\n", "close", true},
           Case{"1.0 keep-alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                "keep-alive", false},
           Case{"handler says close", "GET /close HTTP/1.1\r\nHost: t\r\n\r\n", "close", true},
       }) {
    RawHttpClient client(server.Port());
    ASSERT_TRUE(client.Send(tc.request)) << tc.name;
    auto r = client.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, 200) << tc.name;
    EXPECT_EQ(r->headers.Get("Connection"), tc.connection_header) << tc.name;
    if (tc.closed) {
      EXPECT_TRUE(client.WaitClosed(2s)) << tc.name;
    } else {
      // A second answer on the same socket is the proof that the connection stayed open.
      ASSERT_TRUE(client.Send(kGetHealth)) << tc.name;
      auto again = client.Read();
      ASSERT_TRUE(again) << tc.name;
      EXPECT_EQ(again->body, "OK") << tc.name;
    }
  }
}

// Builds a chunked body: the size in hexadecimal, the data and a line break for each chunk, then
// the zero chunk that ends it. A size of 600 is sent as 258.
std::string Chunked(const std::vector<std::size_t>& sizes) {
  std::string out;
  for (auto n : sizes) {
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", n);
    out += head + std::string(n, 'c') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(ServerConnectionTest, BodyLimit) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::size_t echoed;
  };
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  // The limit is 1024 bytes and is inclusive. A declared 1025 is refused with no body sent at all.
  // Chunks declare no total, so the server must add them up: 600 and 400 make 1000 and pass, while
  // 600 and 600 make 1200 and fail although each chunk alone would fit.
  for (const auto& tc : {
           Case{"at the limit", head + "Content-Length: 1024\r\n\r\n" + std::string(1024, 'b'), 200,
                1024},
           Case{"declared over the limit", head + "Content-Length: 1025\r\n\r\n", 413, 0},
           Case{"chunked within the limit",
                head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked({600, 400}), 200, 1000},
           Case{"chunked over the limit",
                head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked({600, 600}), 413, 0},
       }) {
    RawHttpClient client(server.Port());
    ASSERT_TRUE(client.Send(tc.request)) << tc.name;
    auto r = client.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    if (tc.status == 200) {
      EXPECT_EQ(r->body.size(), tc.echoed) << tc.name;
    } else {
      EXPECT_EQ(r->body, "413 Request Entity Too Large") << tc.name;
      EXPECT_EQ(r->headers.Get("Connection"), "close") << tc.name;
      EXPECT_TRUE(client.WaitClosed(2s)) << tc.name;
    }
  }
}

TEST_F(ServerConnectionTest, MalformedRequestsGetErrorsAndClose) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  // The bad escape sits in a well-formed request line and fails when the path is decoded. The
  // large header carries 5000 bytes against a limit of 4096 and gets its own status, 431.
  for (const auto& tc : {
           Case{"not http", "garbage garbage\r\n\r\n", 400, "400 Bad Request"},
           Case{"bad escape in path", "GET /path/a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400,
                "400 Bad Request"},
           Case{"bad content length", "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400,
                "400 Bad Request"},
           Case{"header too large",
                "GET /health HTTP/1.1\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", 431,
                "431 Request Header Fields Too Large"},
       }) {
    RawHttpClient client(server.Port());
    ASSERT_TRUE(client.Send(tc.request)) << tc.name;
    auto r = client.Read();
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->body, tc.body) << tc.name;
    EXPECT_TRUE(client.WaitClosed(2s)) << tc.name;
  }
  // A new connection shows that the bad requests cost no more than their own connections.
  RawHttpClient healthy(server.Port());
  ASSERT_TRUE(healthy.Send(kGetHealth));
  auto r = healthy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerConnectionTest, DecodedPathAndRawQuery) {
  RawHttpClient client(server.Port());
  // The parameter arrives as "a b", the raw query keeps its %20 and the bare y, and Query decodes
  // x to "1 2".
  ASSERT_TRUE(client.Send("GET /path/a%20b?x=1%202&y HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a b|x=1%202&y|1 2");
}

TEST_F(ServerConnectionTest, ReadHeaderTimeoutClosesSlowAndSilentClients) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 100 ms apart
  };
  // The trickled header would need at least 700 ms to reach its last piece. The 300 ms run from
  // the start and are not renewed by arriving bytes, so steady but slow sending does not keep the
  // connection open.
  for (const auto& tc : {
           Case{"silent", {}},
           Case{"stalled header", {"GET /health HTTP/1.1\r\nHost: t\r\n"}},
           Case{"trickled header",
                {"GET /health", " HTTP/1.1\r\n", "Host: t\r\n", "X-A: 1\r\n", "X-B: 2\r\n",
                 "X-C: 3\r\n", "X-D: 4\r\n", "\r\n"}},
       }) {
    RawHttpClient client(server.Port());
    // The clock starts after the client is set up, so the server's own timer may already be
    // running; the check below therefore asks for 250 ms and not the full 300.
    auto start = std::chrono::steady_clock::now();
    bool closed_while_sending = false;
    for (const auto& p : tc.pieces) {
      // A failed send already proves that the server closed. A send can also succeed just after
      // the close, so the wait below settles the remaining cases.
      if (!client.Send(p)) {
        closed_while_sending = true;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    bool closed = closed_while_sending || client.WaitClosed(3s);
    EXPECT_TRUE(closed) << tc.name;
    // Nothing was answered: the connection was dropped once the 300 ms were over.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << tc.name;
  }
}

TEST_F(ServerConnectionTest, IdleKeepAliveConnectionOutlivesTheHeaderTimeout) {
  RawHttpClient client(server.Port());
  ASSERT_TRUE(client.Send(kGetHealth));
  ASSERT_TRUE(client.Read());
  // More than twice the header timeout. The limit applies to a new connection's first request, as
  // the silent client shows, but not to the pause between two requests.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(client.Send(kGetHealth));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "OK");
}

TEST_F(ServerConnectionTest, ExpectContinue) {
  RawHttpClient client(server.Port());
  ASSERT_TRUE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The body has not been sent yet, so this read must return the interim 100. The final answer
  // needs a second read after the body has gone out.
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("pong"));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "pong");
}

TEST_F(ServerConnectionTest, HeadAnswersCarryNoBody) {
  RawHttpClient client(server.Port());
  struct Case {
    const char* target;
    int status;
    const char* length;
  };
  // The lengths are those of the bodies a GET would have carried: "abcdef" has 6 bytes and "404
  // page not found" has 18.
  for (auto tc : {Case{"/head", 200, "6"}, Case{"/unknown", 404, "18"}}) {
    ASSERT_TRUE(client.Send(std::string("HEAD ") + tc.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The flag tells the client that no body follows in spite of the Content-Length; otherwise it
    // would wait for bytes that never come.
    auto r = client.Read(5000ms, /*head_request=*/true);
    ASSERT_TRUE(r) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.target;
    EXPECT_EQ(r->headers.Get("Content-Length"), tc.length) << tc.target;
  }
  // No body bytes were sent: the next answer on the connection parses cleanly.
  ASSERT_TRUE(client.Send(kGetHealth));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "OK");
}

TEST_F(ServerConnectionTest, ExceptionsInHandlersNeverStopTheServer) {
  {
    RawHttpClient client(server.Port());
    ASSERT_TRUE(client.Send("GET /throw HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The client gets a fixed text; the exception's message goes to the log alone.
    EXPECT_EQ(r->body, "Internal Server Error");
    EXPECT_TRUE(client.WaitClosed(2s));
  }
  {
    // Part of an answer was written when the handler failed: the connection is dropped rather
    // than sending an answer the handler never finished.
    RawHttpClient client(server.Port());
    ASSERT_TRUE(client.Send("GET /throw-after-write HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_TRUE(client.WaitClosed(2s));
  }
  RawHttpClient client(server.Port());
  ASSERT_TRUE(client.Send(kGetHealth));
  auto r = client.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Both failures must be logged, including the late one, for which the client saw nothing but a
  // closed connection.
  auto logs = server.Logs();
  EXPECT_NE(logs.find("Unhandled exception in HTTP handler"), std::string::npos) << logs;
  EXPECT_NE(logs.find("boom in handler"), std::string::npos) << logs;
  EXPECT_NE(logs.find("late boom"), std::string::npos) << logs;
}

TEST_F(ServerConnectionTest, ConnectionsSpreadOverThePool) {
  // Each connection is served on one of the pool's threads; two in a row land on different ones.
  std::vector<std::size_t> seen;
  // The handler runs on the pool's threads while the test reads the vector on its own, hence the
  // lock. Both are declared before the server, so they are destroyed after it and the handler's
  // references stay valid while it runs.
  std::mutex mu;
  TestHTTPServer spread([&](Router& r) {
    r.GET("/where", [&](RequestContext& c) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        seen.push_back(runtime::IoPool::CurrentIndex());
      }
      c.String(200, "ok");
      co_return;
    });
  });
  for (int i = 0; i < 4; ++i) {
    // A new client each time, because the thread is chosen per connection and not per request.
    RawHttpClient client(spread.Port());
    ASSERT_TRUE(client.Send("GET /where HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Waiting for the answer before the next connect keeps the entries in connection order.
    ASSERT_TRUE(client.Read());
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  // Neighbouring entries must differ and stay below 2, so the indexes alternate, for example 0, 1,
  // 0, 1.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_NE(seen[i], seen[i - 1]);
    EXPECT_LT(seen[i], 2u);
  }
}

}  // namespace
}  // namespace quorvex::common::http
