// The server's defences against slow, idle and numerous clients: the request deadline (a body
// trickled in), the idle keep-alive timeout, the write deadline (a client that stops reading),
// the connection cap, and the log line of every request refused before the handler.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "common/http/server.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"
#include "support/http_test_server.hpp"

namespace quorvex::common::http {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpClient;
using testing::TestHTTPServer;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGetHealth = "GET /health HTTP/1.1\r\nHost: t\r\n\r\n";

// A client with a small receive buffer that reads only when the test says so.
class SlowReader {
 public:
  explicit SlowReader(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int size = 16 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SlowReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Send(std::string_view bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the server ends the connection; the bytes read, or nullopt when it did not end
  // within `timeout`.
  std::optional<std::size_t> ReadToEnd(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::size_t total = 0;
    char buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_ = -1;
};

// Whether a "Request rejected" line with `status` was logged.
bool LoggedRejection(const std::string& logs, int status) {
  std::istringstream lines(logs);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("msg":"Request rejected")") != std::string::npos &&
        line.find("\"status\":" + std::to_string(status) + ",") != std::string::npos) {
      return true;
    }
  }
  return false;
}

struct Shared {
  std::promise<std::pair<Error, Error>> stream_end;  // write error, context error
  std::atomic<bool> stream_ended{false};
};

void Routes(Router& r, Shared* s) {
  r.GET("/health", [](RequestContext& c) -> asio::awaitable<void> {
    c.String(200, "OK");
    co_return;
  });
  r.POST("/echo", [](RequestContext& c) -> asio::awaitable<void> {
    c.Data(200, "application/octet-stream", c.Request().body);
    co_return;
  });
  // Answers after twice the idle timeout.
  r.GET("/slow", [](RequestContext& c) -> asio::awaitable<void> {
    co_await runtime::SleepFor(c.Context(), 1200ms);
    c.String(200, "slow");
  });
  // An event stream that beats every 150 ms for 1.2 s.
  r.GET("/beats", [](RequestContext& c) -> asio::awaitable<void> {
    for (int i = 0; i < 8; ++i) {
      if (co_await c.Write("beat\n")) co_return;
      co_await runtime::SleepFor(c.Context(), 150ms);
    }
  });
  r.GET("/big", [](RequestContext& c) -> asio::awaitable<void> {
    c.Data(200, "application/octet-stream", std::string(32u << 20, 'b'));
    co_return;
  });
  // Writes as fast as the client takes it, until a write fails.
  r.GET("/flood", [s](RequestContext& c) -> asio::awaitable<void> {
    const std::string chunk(64 * 1024, 'f');
    for (;;) {
      if (auto err = co_await c.Write(chunk)) {
        if (!s->stream_ended.exchange(true)) s->stream_end.set_value({err, c.Context().Err()});
        co_return;
      }
    }
  });
}

ServerOptions Limits() {
  ServerOptions o;
  o.ReadHeaderTimeout = 300ms;
  o.ReadTimeout = 600ms;
  o.IdleTimeout = 600ms;
  o.WriteTimeout = 400ms;
  return o;
}

class ServerLimitsTest : public ::testing::Test {
 protected:
  Shared shared;
  TestHTTPServer server{[this](Router& r) { Routes(r, &shared); }, Limits()};
};

TEST_F(ServerLimitsTest, BodyTrickledInIsCutAtTheRequestDeadline) {
  RawHttpClient client(server.Port());
  auto start = Clock::now();
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"));
  // One byte every 50 ms: each arrives well within any per-read limit, the whole never in time.
  auto reader = std::async(std::launch::async, [&] { return client.Read(5s); });
  for (int i = 0; i < 40 && reader.wait_for(50ms) != std::future_status::ready; ++i) {
    if (!client.Send("x")) break;
  }
  auto answer = reader.get();
  auto took = Clock::now() - start;
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 408);
  EXPECT_EQ(answer->body, "408 Request Timeout");
  EXPECT_EQ(answer->headers.Get("Connection"), "close");
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(client.WaitClosed(2s));
  EXPECT_TRUE(LoggedRejection(server.Logs(), 408)) << server.Logs();
}

TEST_F(ServerLimitsTest, IdleKeepAliveConnectionIsClosedAfterTheIdleTimeout) {
  RawHttpClient client(server.Port());
  ASSERT_TRUE(client.Send(kGetHealth));
  ASSERT_TRUE(client.Read());
  auto idle_since = Clock::now();
  EXPECT_TRUE(client.WaitClosed(3s));
  EXPECT_GE(Clock::now() - idle_since, 550ms);
}

TEST_F(ServerLimitsTest, RequestsInServiceOutliveTheIdleTimeout) {
  RawHttpClient slow(server.Port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  RawHttpClient stream(server.Port());
  ASSERT_TRUE(stream.Send("GET /beats HTTP/1.1\r\nHost: t\r\n\r\n"));

  auto r = slow.Read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow");
  ASSERT_TRUE(stream.ReadHead(5s));
  std::string beats;
  while (auto more = stream.ReadBodySome(3s)) beats += *more;
  EXPECT_TRUE(stream.Ended());
  EXPECT_EQ(beats, "beat\nbeat\nbeat\nbeat\nbeat\nbeat\nbeat\nbeat\n");
}

TEST_F(ServerLimitsTest, StreamToAClientThatStopsReadingFailsAtTheWriteDeadline) {
  SlowReader client(server.Port());
  ASSERT_TRUE(client.Send("GET /flood HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto end = shared.stream_end.get_future();
  // The client neither reads nor closes: only the write deadline can end the stream.
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  auto [write_err, ctx_err] = end.get();
  EXPECT_EQ(write_err, ErrWriteTimeout);
  EXPECT_EQ(ctx_err, ErrCanceled);
  // The connection was closed: what the client reads now ends.
  EXPECT_TRUE(client.ReadToEnd(5s));

  RawHttpClient healthy(server.Port());
  ASSERT_TRUE(healthy.Send(kGetHealth));
  auto r = healthy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "OK");
}

TEST_F(ServerLimitsTest, BufferedAnswerToAClientThatStopsReadingIsCut) {
  SlowReader client(server.Port());
  ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(1500ms);
  // Long past the deadline the client starts reading: it gets what the buffers held, then the
  // end, never the whole answer.
  auto got = client.ReadToEnd(10s);
  ASSERT_TRUE(got);
  EXPECT_LT(*got, 32u << 20);
}

TEST(ServerConnectionCap, ConnectionsBeyondTheCapAreRefusedAtOnce) {
  ServerOptions o;
  o.MaxConnections = 3;
  TestHTTPServer server(
      [](Router& r) {
        r.GET("/health", [](RequestContext& c) -> asio::awaitable<void> {
          c.String(200, "OK");
          co_return;
        });
      },
      o);
  std::vector<std::unique_ptr<RawHttpClient>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<RawHttpClient>(server.Port()));
    ASSERT_TRUE(open.back()->Send(kGetHealth));
    ASSERT_TRUE(open.back()->Read());  // accepted and kept alive
  }
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    RawHttpClient extra(server.Port());
    ASSERT_TRUE(extra.Connected());
    extra.Send(kGetHealth);
    auto r = extra.Read(3s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(extra.WaitClosed(2s));
    EXPECT_LT(Clock::now() - start, 1s) << "refused at once, not queued";
  }
  // The kept connections still work, and a freed place is taken by the next one.
  ASSERT_TRUE(open[0]->Send(kGetHealth));
  ASSERT_TRUE(open[0]->Read());
  open.pop_back();
  ASSERT_TRUE(testing::Eventually([&] {
    RawHttpClient next(server.Port());
    if (!next.Send(kGetHealth)) return false;
    auto r = next.Read(2s);
    return r && r->status == 200;
  }));
  auto logs = server.Logs();
  EXPECT_NE(logs.find("Connection refused, too many open connections"), std::string::npos) << logs;
}

TEST(ServerRejections, RefusedRequestsAreLoggedBounded) {
  ServerOptions o;
  o.MaxHeaderBytes = 4096;
  o.MaxBodyBytes = 1024;
  TestHTTPServer server([](Router&) {}, o);
  struct Case {
    std::string request;
    int status;
  };
  for (const auto& tc : {
           Case{"GET /x HTTP/1.1\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", 431},
           Case{"POST /" + std::string(1000, 'p') + " HTTP/1.1\r\nContent-Length: 5000\r\n\r\n",
                413},
           Case{"garbage garbage\r\n\r\n", 400},
       }) {
    RawHttpClient client(server.Port());
    ASSERT_TRUE(client.Send(tc.request));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
  }
  auto logs = server.Logs();
  for (int status : {431, 413, 400}) EXPECT_TRUE(LoggedRejection(logs, status)) << status << logs;
  // The 1000-character target is logged cut short.
  EXPECT_EQ(logs.find(std::string(300, 'p')), std::string::npos) << logs;
  EXPECT_NE(logs.find("...[1001 bytes]"), std::string::npos) << logs;
}

// Any client can send refused requests as fast as it likes, with a token in the query.
TEST(ServerRejections, RefusedRequestsAreLoggedMaskedAndSampled) {
  ServerOptions o;
  o.MaxHeaderBytes = 4096;
  TestHTTPServer server([](Router&) {}, o);
  const auto start = Clock::now();
  constexpr int kRequests = 60;
  for (int i = 0; i < kRequests; ++i) {
    RawHttpClient client(server.Port());
    ASSERT_TRUE(client.Send("GET /cb?code=s3cr3t-code&state=x HTTP/1.1\r\nX-Big: " +
                            std::string(5000, 'h') + "\r\n\r\n"));
    auto r = client.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  const auto logs = server.Logs();
  EXPECT_EQ(logs.find("s3cr3t"), std::string::npos) << logs;
  // ("&" is written "\u0026" in JSON.)
  EXPECT_NE(logs.find(R"(/cb?code=REDACTED\u0026state=REDACTED)"), std::string::npos) << logs;
  std::size_t lines = 0;
  for (auto at = logs.find("Request rejected"); at != std::string::npos;
       at = logs.find("Request rejected", at + 1)) {
    ++lines;
  }
  // The first ten of each second.
  EXPECT_GE(lines, 10u);
  EXPECT_LE(lines, static_cast<std::size_t>(10 * (seconds + 1)));
}

}  // namespace
}  // namespace quorvex::common::http
