// The upstream event reader's time limit against a real HTTP exchange: a limit that expired just
// as an event completed must find the read over and touch no body, which may be gone by then.
#include <gtest/gtest.h>

#include <thread>

#include "common/http/client.hpp"
#include "common/runtime/io_pool.hpp"
#include "proxy/handler/sse.hpp"
#include "support/co_assert.hpp"
#include "support/http_server_test_server.hpp"
#include "support/run_sync.hpp"

namespace quorvex::proxy::handler {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(SSEEventReader, ALimitThatExpiredAsTheEventCameTouchesNoBody) {
  quorvex::testing::TestHTTPServer upstream([](common::http::Router& r) {
    r.GET("/events", [](common::http::RequestContext& c) -> asio::awaitable<void> {
      (void)co_await c.Write(": open\n\n");
      (void)co_await common::runtime::SleepFor(c.Context(), 20ms);
      (void)co_await c.Write("data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
    });
  });
  quorvex::testing::RunHere([&]() -> asio::awaitable<void> {
    // Made and gone on this io_context: its closing posts to the pools it used.
    common::http::Client client;
    common::http::ClientRequest req;
    req.Method = "GET";
    req.URL = "http://127.0.0.1:" + std::to_string(upstream.Port()) + "/events";
    auto resp = co_await client.Stream(common::Context::Background(), std::move(req));
    CO_ASSERT_OK(resp);
    std::shared_ptr<common::http::StreamedResponse> body = std::move(*resp);
    std::weak_ptr<common::http::StreamedResponse> watch = body;
    {
      SSEEventReader reader(std::move(body), common::Nanos(50ms));
      // While the read waits, the thread is held past the event's arrival and the limit, so both
      // complete in the same turn: the read's first (sockets before timers), then the limit's.
      asio::post(co_await asio::this_coro::executor, [] { std::this_thread::sleep_for(150ms); });
      auto event = co_await reader.Next();
      CO_ASSERT_OK(event);
      EXPECT_EQ(*event, R"({"jsonrpc":"2.0","id":1,"result":{}})");
    }
    // The reader held the last reference: the limit's handler holds none.
    EXPECT_TRUE(watch.expired());
    // The limit's handler runs now, after the body is gone.
    (void)co_await common::runtime::SleepFor(common::Context::Background(), 20ms);
  }());
}

}  // namespace
}  // namespace quorvex::proxy::handler
