// Detached streams: an answer stream that leaves its request, written to from outside the handler
// until its owner ends it, the client leaves, a write misses the deadline or the server stops.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "common/http/server.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"

namespace quorvex::common::http {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpClient;
using testing::TestHTTPServer;

class DetachedStreamTest : public ::testing::Test {
 protected:
  // GET /detach starts a stream with "hello\n", detaches it and hands it to the test.
  void StartServer(ServerOptions options = {}) {
    server_ = std::make_unique<TestHTTPServer>(
        [this](Router& r) {
          r.GET("/detach", [this](RequestContext& c) -> asio::awaitable<void> {
            c.Header("Content-Type", "text/event-stream");
            (void)co_await c.Write("hello\n");
            auto stream = co_await c.Detach([this](Error err) {
              std::lock_guard lock(mu_);
              ended_ = std::move(err);
              cv_.notify_all();
            });
            std::lock_guard lock(mu_);
            if (stream) stream_ = *stream;
            cv_.notify_all();
            if (c.Request().raw_query == "throw") throw std::runtime_error("after detaching");
          });
        },
        std::move(options));
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      stream_.reset();
    }
    if (server_) server_->Stop(2s);
  }

  // Opens the stream on `c` and waits for the handler to hand it over.
  std::shared_ptr<DetachedStream> Open(RawHttpClient& c) {
    EXPECT_TRUE(c.Send("GET /detach HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto head = c.ReadHead();
    EXPECT_TRUE(head);
    if (head) EXPECT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
    EXPECT_EQ(c.ReadBodySome(), "hello\n");
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return stream_ != nullptr; });
    return stream_;
  }

  // The end's error once the stream is over; nullopt when it is not over within `timeout`.
  std::optional<Error> WaitEnded(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return ended_.has_value(); })) return std::nullopt;
    return ended_;
  }

  static std::shared_ptr<const std::string> Piece(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<DetachedStream> stream_;
  std::optional<Error> ended_;
  // Last, so that it goes first: the end callback uses the members above.
  std::unique_ptr<TestHTTPServer> server_;
};

TEST_F(DetachedStreamTest, PiecesFollowInOrderAndTheEndIsTheLastChunk) {
  StartServer();
  RawHttpClient c(server_->Port());
  auto stream = Open(c);
  ASSERT_TRUE(stream);
  // Pieces sent while one is on its way wait for it (up to kMaxQueued of them).
  std::string want;
  for (std::size_t i = 0; i < DetachedStream::kMaxQueued; ++i) {
    want += "piece " + std::to_string(i) + "\n";
    stream->Send(Piece("piece " + std::to_string(i) + "\n"));
  }
  stream->End();
  // Sent after the end: dropped.
  stream->Send(Piece("late\n"));

  std::string body;
  while (auto more = c.ReadBodySome()) body += *more;
  EXPECT_TRUE(c.Ended());
  EXPECT_EQ(body, want);
  EXPECT_TRUE(c.WaitClosed());
  auto ended = WaitEnded();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << ended->Message();
}

TEST_F(DetachedStreamTest, TheClientLeavingEndsItAndTheServerLetsGo) {
  StartServer();
  {
    RawHttpClient c(server_->Port());
    ASSERT_TRUE(Open(c));
  }
  auto ended = WaitEnded();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << ended->Message();
  // Nothing is left for a stop to wait for.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Stop(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(DetachedStreamTest, AClientThatStopsReadingIsCutAtTheWriteDeadline) {
  StartServer({.WriteTimeout = 300ms});
  RawHttpClient c(server_->Port());
  auto stream = Open(c);
  ASSERT_TRUE(stream);
  // The client reads nothing more and stays connected.
  const std::string big(64 * 1024, 'x');
  std::optional<Error> ended;
  for (int i = 0; i < 2000 && !ended; ++i) {
    stream->Send(Piece(big));
    ended = WaitEnded(5ms);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, ErrWriteTimeout);
}

TEST_F(DetachedStreamTest, AHandlerThatThrowsAfterDetachingEndsIt) {
  StartServer();
  RawHttpClient c(server_->Port());
  ASSERT_TRUE(c.Send("GET /detach?throw HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(c.ReadHead());
  auto ended = WaitEnded();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << ended->Message();
  // The connection closes without the last chunk: the answer was cut, not ended.
  const auto start = std::chrono::steady_clock::now();
  while (c.ReadBodySome(3000ms)) {
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(c.Ended());
  EXPECT_FALSE(server_->Stop(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(DetachedStreamTest, AStopEndsItInOrder) {
  StartServer();
  RawHttpClient c(server_->Port());
  auto stream = Open(c);
  ASSERT_TRUE(stream);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Stop(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  while (c.ReadBodySome(2000ms)) {
  }
  EXPECT_TRUE(c.Ended());
  auto ended = WaitEnded();
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended) << ended->Message();
}

}  // namespace
}  // namespace quorvex::common::http
