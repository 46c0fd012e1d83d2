// The ends of upstream sessions: what a DELETE carries, how each answer is counted, and the
// bounds of the queue.
#include "proxy/service/upstream/session_ender.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "proxy/service/upstream/mcp_client.hpp"
#include "support/http_server_test_server.hpp"
#include "support/run_sync.hpp"

namespace quorvex::proxy::service::upstream {
namespace {

using namespace std::chrono_literals;

// An upstream whose DELETE /mcp answers with the status the test sets, keeping every request.
struct EndingUpstream {
  // Guards seen, which the handler fills on a server thread while the tests read it from theirs.
  std::mutex mu;
  std::vector<common::http::Request> seen;
  std::atomic<int> status{200};
  // While set, answers wait until the test releases them.
  std::atomic<bool> hold{false};
  // Counted before the hold, while seen grows after it: arrived at 1 with seen empty means that a
  // DELETE is waiting here.
  std::atomic<int> arrived{0};
  quorvex::testing::TestHTTPServer server{[this](common::http::Router& r) {
    r.DELETE("/mcp", [this](common::http::RequestContext& c) -> boost::asio::awaitable<void> {
      ++arrived;
      while (hold) {
        // Waits on a timer instead of blocking the thread, so the server can go on serving other
        // requests while this one is held.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 5ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      {
        std::lock_guard lock(mu);
        seen.push_back(c.Request());
      }
      c.String(status, "");
    });
  }};
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server.Port()) + "/mcp"; }
  std::size_t Seen() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

class SessionEnderTest : public ::testing::Test {
 protected:
  std::shared_ptr<SessionEnder> NewEnder(SessionEnderOptions o = {}) {
    return std::make_shared<SessionEnder>(http_, common::logger::Logger::Nop(),
                                          SessionEndCounters(registry_), o);
  }
  void Drain(SessionEnder& e) {
    quorvex::testing::RunOn(pool_.Context(0), e.Drain(common::Context::Background()));
  }
  // Puts one secret in a header and one in the query, and adds a Content-Type that the DELETE is
  // expected to drop.
  common::http::ClientRequest End(const std::string& url, const std::string& id) {
    common::http::Headers h;
    h.Set("Content-Type", "application/json");
    h.Set("X-Api-Key", "Token k1");
    return EndRequest(url + "?api_key=k2", id, h);
  }
  ~SessionEnderTest() override {
    http_.reset();
    pool_.Stop();
  }

  common::runtime::IoPool pool_{1};
  common::telemetry::Registry registry_;
  std::shared_ptr<common::http::Client> http_ = NewUpstreamHTTPClient();
  EndingUpstream up_;
};

TEST_F(SessionEnderTest, ADeleteCarriesTheSessionAndItsSecrets) {
  pool_.Start();
  auto ender = NewEnder();
  ender->End(pool_.Context(0).get_executor(), End(up_.URL(), "s-1"));
  Drain(*ender);
  ASSERT_EQ(up_.Seen(), 1u);
  const auto& r = up_.seen[0];
  EXPECT_EQ(r.method, "DELETE");
  EXPECT_EQ(r.headers.Get("Mcp-Session-Id"), "s-1");
  EXPECT_EQ(r.headers.Get("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(r.headers.Get("X-Api-Key"), "Token k1");
  EXPECT_FALSE(r.headers.Has("Content-Type"));
  EXPECT_EQ(r.raw_query, "api_key=k2");
}

// 404 counts as ended, since a session the upstream does not know is gone already; 405, 400 and
// 500 count as refused. Failed stays at 0 for all of these and rises when no answer comes.
TEST_F(SessionEnderTest, EachAnswerIsCountedByItsOutcome) {
  pool_.Start();
  struct Case {
    int status;
    double ended, refused;
  } cases[] = {{200, 1, 0}, {204, 1, 0}, {404, 1, 0}, {405, 0, 1}, {400, 0, 1}, {500, 0, 1}};
  for (const auto& c : cases) {
    // A registry for each row starts the counters at 0, so the expected 1 is this row's alone.
    common::telemetry::Registry registry;
    auto ender = std::make_shared<SessionEnder>(http_, common::logger::Logger::Nop(),
                                                SessionEndCounters(registry));
    up_.status = c.status;
    ender->End(pool_.Context(0).get_executor(), End(up_.URL(), "s"));
    Drain(*ender);
    EXPECT_EQ(ender->Counters().Ended.Value(), c.ended) << c.status;
    EXPECT_EQ(ender->Counters().Refused.Value(), c.refused) << c.status;
    EXPECT_EQ(ender->Counters().Failed.Value(), 0) << c.status;
  }
  // No answer at all.
  auto ender = NewEnder();
  ender->End(pool_.Context(0).get_executor(), End("http://127.0.0.1:9/mcp", "s"));
  Drain(*ender);
  EXPECT_EQ(ender->Counters().Failed.Value(), 1);
  EXPECT_THAT(
      registry_.Text(),
      ::testing::HasSubstr("quorvex_proxy_upstream_session_ends_total{outcome=\"failed\"} 1"));
}

TEST_F(SessionEnderTest, BeyondTheCapEndsAreDroppedAndAfterCloseNoneIsSent) {
  pool_.Start();
  up_.hold = true;
  auto ender = NewEnder({.MaxQueued = 3, .MaxInFlight = 1});
  auto ex = pool_.Context(0).get_executor();
  // One goes out and waits at the upstream; three wait in the queue; the rest drop.
  ender->End(ex, End(up_.URL(), "s0"));
  // Waits up to about 5 seconds for s0 to reach the upstream. Without this s0 might still hold a
  // place in the queue, and the drop count below would not be certain.
  for (int i = 0; i < 500 && up_.arrived == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(up_.arrived, 1);
  for (int i = 1; i < 6; ++i) ender->End(ex, End(up_.URL(), "s" + std::to_string(i)));
  // Six ends were asked for: s0 is in flight, s1 to s3 fill the queue of 3, and s4 and s5 are
  // dropped, which makes 2. The other four end once hold is cleared.
  EXPECT_EQ(ender->Counters().Dropped.Value(), 2);
  up_.hold = false;
  Drain(*ender);
  EXPECT_EQ(up_.Seen(), 4u);
  EXPECT_EQ(ender->Counters().Ended.Value(), 4);

  ender->Close();
  // An end after Close counts as dropped, which takes the counter from 2 to 3, and the upstream
  // has still seen 4.
  ender->End(ex, End(up_.URL(), "late"));
  Drain(*ender);
  EXPECT_EQ(up_.Seen(), 4u);
  EXPECT_EQ(ender->Counters().Dropped.Value(), 3);
}

// The stop closes the ender before the I/O threads go: an end the upstream is still holding is
// cancelled then, so that nothing of it is left running when the threads stop.
TEST_F(SessionEnderTest, CloseCancelsTheEndsInFlight) {
  pool_.Start();
  up_.hold = true;
  auto ender = NewEnder();
  ender->End(pool_.Context(0).get_executor(), End(up_.URL(), "held"));
  for (int i = 0; i < 500 && up_.arrived == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(up_.arrived, 1);
  ender->Close();
  // hold is still set, so without the cancel this end could not finish; the 10 second limit keeps
  // Drain from waiting for good. The cancelled end then counts as failed.
  quorvex::testing::RunOn(pool_.Context(0),
                          ender->Drain(common::Context::Background().WithTimeout(10s)));
  EXPECT_EQ(ender->Counters().Failed.Value(), 1);
  EXPECT_EQ(ender->Counters().Ended.Value(), 0);
  // Lets the handler leave its loop, which it would otherwise keep polling while the server shuts
  // down.
  up_.hold = false;
}

TEST_F(SessionEnderTest, AnOwnedSessionEndsWhenItsLastHolderLetsGoAndAReleasedOneDoesNot) {
  pool_.Start();
  auto ender = NewEnder();
  auto ex = pool_.Context(0).get_executor();
  common::http::Headers h;
  {
    auto owned = std::make_shared<UpstreamSession>("owned", up_.URL(), h, ender, ex);
    // The session is shared: resetting one holder leaves the copy, so no DELETE may go out until
    // the block ends.
    auto copy = owned;
    owned.reset();
    Drain(*ender);
    EXPECT_EQ(up_.Seen(), 0u);
  }
  {
    auto released = std::make_shared<UpstreamSession>("kept", up_.URL(), h, ender, ex);
    // Release keeps the destructor from ending the session, and the borrowed one below is built
    // without an ender to end it with. So of the three sessions just "owned" reaches the upstream.
    released->Release();
    UpstreamSession borrowed("borrowed", up_.URL());
  }
  Drain(*ender);
  ASSERT_EQ(up_.Seen(), 1u);
  EXPECT_EQ(up_.seen[0].headers.Get("Mcp-Session-Id"), "owned");
}

}  // namespace
}  // namespace quorvex::proxy::service::upstream
