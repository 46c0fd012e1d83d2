// Answers read on demand: early chunks before the end, a body parked and resumed by a task on
// another I/O thread, and Close from a thread of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "common/http/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "support/http_test_server.hpp"
#include "support/io_thread.hpp"

namespace quorvex::common::http {
namespace {

using namespace std::chrono_literals;
using testing::Chunk;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using testing::RawResponse;
using testing::TestExchange;
using testing::TestGate;
using testing::TestIoThread;

const std::string kEventHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// An event stream: one event at once, the rest (`rest`) after the gate opens. Later requests on
// the same connection get a plain answer.
HttpTestServer::Handler EventStream(TestGate& gate, const std::string& rest) {
  return [&gate, &rest](TestExchange& x) -> asio::awaitable<void> {
    if (x.Request().Target != "/events") {
      co_await x.Write(RawResponse(200, {}, "plain"));
      co_return;
    }
    co_await x.Write(kEventHead + Chunk("event: message\ndata: {\"id\":1}\n\n"));
    co_await x.Wait(gate);
    for (std::size_t i = 0; i < rest.size(); i += 10000) {
      co_await x.Write(Chunk(rest.substr(i, 10000)));
    }
    co_await x.Write(Chunk(""));
  };
}

std::string LongRest() {
  std::string rest;
  for (int i = 0; rest.size() < 100000; ++i) {
    rest += "data: {\"n\":" + std::to_string(i) + "}\n\n";
  }
  return rest;
}

TEST(ClientStream, ReadReturnsWhatHasArrivedWithoutWaitingForTheEnd) {
  TestGate gate;
  std::string rest = "data: done\n\n";
  HttpTestServer server(EventStream(gate, rest));
  TestIoThread loop;
  Client client;
  auto result = loop.Run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    auto s = co_await client.Stream(Context::Background(),
                                    ClientRequest{"POST", server.URL() + "/events", {}, "{}"});
    if (!s.ok()) co_return std::pair{s.error().Message(), std::string()};
    EXPECT_EQ((*s)->Header().Get("Content-Type"), "text/event-stream");
    char buf[32768];
    auto n = co_await (*s)->Read(buf, sizeof(buf));  // the gate is still closed
    std::string first = n.ok() ? std::string(buf, *n) : n.error().Message();
    gate.Open();
    auto all = co_await (*s)->ReadAll();
    co_return std::pair{first, all.ok() ? *all : all.error().Message()};
  }());
  EXPECT_EQ(result.first, "event: message\ndata: {\"id\":1}\n\n");
  EXPECT_EQ(result.second, rest);
  // A body read to its end gives its connection back.
  auto again =
      loop.Run(client.Do(Context::Background(), ClientRequest{"GET", server.URL() + "/", {}, ""}));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->Body, "plain");
  EXPECT_EQ(server.Accepted(), 1);
}

// The flow of an elicitation: the first event is read on the request's thread, the open body is
// parked in a table, and a task on the other I/O thread takes it and relays the rest.
TEST(ClientStream, ParkedBodyResumesOnAnotherIoThread) {
  TestGate gate;
  const std::string rest = LongRest();
  HttpTestServer server(EventStream(gate, rest));
  runtime::IoPool pool(2);
  pool.Start();
  ClientOptions opts;
  opts.Timeout = 20s;
  Client client(opts);

  std::mutex mu;
  std::map<std::string, std::unique_ptr<StreamedResponse>> parked;

  auto first = testing::RunOn(pool.Context(0), [&]() -> asio::awaitable<std::string> {
    auto s = co_await client.Stream(Context::Background(),
                                    ClientRequest{"POST", server.URL() + "/events", {}, "{}"});
    if (!s.ok()) co_return s.error().Message();
    char buf[256];
    auto n = co_await (*s)->Read(buf, sizeof(buf));
    if (!n.ok()) co_return n.error().Message();
    std::lock_guard lock(mu);
    parked["session-1"] = std::move(*s);
    co_return std::string(buf, *n);
  }());
  EXPECT_EQ(first, "event: message\ndata: {\"id\":1}\n\n");

  struct Relayed {
    std::string body;
    std::string error;
    std::size_t largest_read = 0;
    std::size_t thread_index = 0;
  };
  auto relayed = testing::RunOn(pool.Context(1), [&]() -> asio::awaitable<Relayed> {
    std::unique_ptr<StreamedResponse> body;
    {
      std::lock_guard lock(mu);
      body = std::move(parked["session-1"]);
      parked.erase("session-1");
    }
    gate.Open();
    Relayed out;
    std::vector<char> buf(32768);
    for (;;) {
      auto n = co_await body->Read(buf.data(), buf.size());
      // Every read resumes this task on its own thread.
      EXPECT_EQ(runtime::IoPool::CurrentIndex(), 1u);
      if (!n.ok()) {
        out.error = n.error().Message();
        break;
      }
      if (*n == 0) break;
      out.largest_read = std::max(out.largest_read, *n);
      out.body.append(buf.data(), *n);
    }
    out.thread_index = runtime::IoPool::CurrentIndex();
    co_return out;
  }());
  EXPECT_EQ(relayed.error, "");
  EXPECT_TRUE(relayed.body == rest) << "relayed " << relayed.body.size() << " of " << rest.size();
  EXPECT_LE(relayed.largest_read, 32768u);
  EXPECT_EQ(relayed.thread_index, 1u);

  // The connection went back to the pool of the thread that opened it.
  auto again = testing::RunOn(pool.Context(0), [&]() -> asio::awaitable<std::string> {
    auto r =
        co_await client.Do(Context::Background(), ClientRequest{"GET", server.URL() + "/", {}, ""});
    co_return r.ok() ? r->Body : r.error().Message();
  }());
  EXPECT_EQ(again, "plain");
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(ClientStream, CloseFromAnotherThreadEndsAPendingRead) {
  TestGate gate;  // never opened: the body stalls after the first event
  std::string rest = "never";
  HttpTestServer server(EventStream(gate, rest));
  runtime::IoPool pool(2);
  pool.Start();
  Client client;

  auto body =
      testing::RunOn(pool.Context(0), [&]() -> asio::awaitable<std::unique_ptr<StreamedResponse>> {
        auto s = co_await client.Stream(Context::Background(),
                                        ClientRequest{"POST", server.URL() + "/events", {}, ""});
        EXPECT_TRUE(s.ok());
        if (!s.ok()) co_return nullptr;
        co_return std::move(*s);
      }());
  ASSERT_NE(body, nullptr);

  // A reader on the other thread waits for more; the sweeper (this thread) closes the body.
  auto reading = asio::co_spawn(
      pool.Context(1),
      [&]() -> asio::awaitable<Error> {
        char buf[1024];
        for (;;) {
          auto n = co_await body->Read(buf, sizeof(buf));
          if (!n.ok()) co_return n.error();
          if (*n == 0) co_return Error();
        }
      },
      asio::use_future);
  std::this_thread::sleep_for(100ms);
  body->Close();
  ASSERT_EQ(reading.wait_for(3s), std::future_status::ready);
  auto err = reading.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrBodyClosed)) << err.Message();
  // The server notices the closed connection once it writes again.
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return server.Closed() == 1; }));

  // Reads after Close fail the same way; Close again is harmless.
  body->Close();
  auto late = testing::RunOn(pool.Context(0), [&]() -> asio::awaitable<Error> {
    char buf[16];
    auto n = co_await body->Read(buf, sizeof(buf));
    co_return n.error();
  }());
  EXPECT_TRUE(Is(late, ErrBodyClosed));
}

TEST(ClientStream, CloseOfAFinishedBodyKeepsItsConnection) {
  HttpTestServer server([](TestExchange& x) -> asio::awaitable<void> {
    co_await x.Write(RawResponse(200, {}, "short"));
  });
  TestIoThread loop;
  Client client;
  ClientRequest req{"GET", server.URL() + "/", {}, ""};
  auto body = loop.Run([&]() -> asio::awaitable<std::string> {
    auto s = co_await client.Stream(Context::Background(), req);
    if (!s.ok()) co_return s.error().Message();
    auto all = co_await (*s)->ReadAll();
    (*s)->Close();
    co_return all.ok() ? *all : all.error().Message();
  }());
  EXPECT_EQ(body, "short");
  ASSERT_TRUE(loop.Run(client.Do(Context::Background(), req)).ok());
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(server.Closed(), 0);
}

TEST(ClientStream, StreamOutlivesItsClient) {
  TestGate gate;
  std::string rest = "data: tail\n\n";
  HttpTestServer server(EventStream(gate, rest));
  TestIoThread loop;
  auto client = std::make_unique<Client>();
  auto s = loop.Run(client->Stream(Context::Background(),
                                   ClientRequest{"POST", server.URL() + "/events", {}, ""}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  client.reset();
  gate.Open();
  auto all = loop.Run((*s)->ReadAll());
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_THAT(*all, HasSubstr("data: tail"));
}

}  // namespace
}  // namespace quorvex::common::http
