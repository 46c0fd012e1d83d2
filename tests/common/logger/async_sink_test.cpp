// The writer thread between the logger and its outputs: nobody who logs waits for the output, a
// full queue drops and counts, and the count is reported once the output catches up.
#include "common/logger/async_sink.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>

#include "common/middleware/request_logger.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"
#include "support/test_env.hpp"

namespace quorvex::common::logger {
namespace {

using namespace std::chrono_literals;

// An output that takes nothing until the test opens it.
class GatedSink : public Sink {
 public:
  void Write(std::string_view entry) override {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    text_ += entry;
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the writer is inside Write.
  bool WaitForWriter() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return calls_ > 0; });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int calls_ = 0;
  std::string text_;
};

std::string Entry(int i) {
  std::string e = "entry " + std::to_string(i) + " ";
  e.resize(99, '.');
  return e + "\n";
}

TEST(AsyncSink, AFullQueueDropsAndCountsInsteadOfWaiting) {
  auto output = std::make_shared<GatedSink>();
  AsyncSink sink(output, [](std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; },
                 {.MaxQueuedBytes = 1000, .DrainTimeout = 5s});
  sink.Write(Entry(0));
  ASSERT_TRUE(output->WaitForWriter());  // the writer is stuck in the output with entry 0

  // 99 more while the output takes nothing: the queue holds 10 of them, the rest are dropped.
  auto writes = std::async(std::launch::async, [&] {
    for (int i = 1; i < 100; ++i) sink.Write(Entry(i));
  });
  ASSERT_EQ(writes.wait_for(5s), std::future_status::ready) << "a write waited for the output";
  EXPECT_EQ(sink.Dropped(), 89u);

  output->Open();
  EXPECT_FALSE(sink.Sync());
  sink.Write(Entry(100));
  EXPECT_FALSE(sink.Sync());
  std::string want = Entry(0);
  want += "dropped 89\n";
  for (int i = 1; i <= 10; ++i) want += Entry(i);
  want += Entry(100);
  EXPECT_EQ(output->Text(), want);
}

TEST(AsyncSink, SyncAndTheEndWaitOnlySoLongForAStuckOutput) {
  auto output = std::make_shared<GatedSink>();
  auto done = std::async(std::launch::async, [&] {
    AsyncSink sink(output, nullptr, {.MaxQueuedBytes = 1000, .DrainTimeout = 200ms});
    sink.Write(Entry(0));
    sink.Write(Entry(1));
    auto err = sink.Sync();
    EXPECT_TRUE(err);
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("did not take the queued entries"));
  });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  output->Open();  // lets the writer left behind finish
}

// The process's real outputs behind a request logger: an output that stops taking entries (a
// pipe whose reader stalled) must not stop the server from answering.
TEST(AsyncSink, AStalledLogReaderDoesNotStopTheServer) {
  auto dir = testing::MakeTempDir();
  const std::string fifo = dir + "/log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader end stays open and unread: the pipe fills after a few hundred entries.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Config config;
  config.Level = "info";
  config.Output = {fifo};
  auto log = Logger::New(config, false);
  ASSERT_TRUE(log.ok()) << log.error().Message();

  {
    testing::TestHTTPServer server([&](http::Router& r) {
      r.Use(middleware::RequestLogger({.SkipPaths = {}, .Logger = *log}));
      r.GET("/health", [](http::RequestContext& c) -> boost::asio::awaitable<void> {
        c.String(200, "OK");
        co_return;
      });
    });
    testing::RawHttpClient client(server.Port());
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(client.Send(
          "GET /health HTTP/1.1\r\nHost: t\r\nUser-Agent: " + std::string(200, 'u') + "\r\n\r\n"));
      auto r = client.Read(5s);
      ASSERT_TRUE(r) << "request " << i << " was not answered";
      ASSERT_EQ(r->body, "OK");
    }
  }

  // The reader comes back: every entry arrives.
  auto drained = std::async(std::launch::async, [&] {
    std::string text;
    char buf[65536];
    int flags = ::fcntl(reader, F_GETFL);
    ::fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
    for (;;) {
      auto n = ::read(reader, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  });
  log = NewError("released");  // the last holder: the sink drains, then closes the pipe
  ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
  auto text = drained.get();
  std::size_t lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"msg\":\"Request completed\"") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 2000u);
  ::close(reader);
}

}  // namespace
}  // namespace quorvex::common::logger
