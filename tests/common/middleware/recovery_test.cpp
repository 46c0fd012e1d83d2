// The recovery filter catching exceptions from later filters and handlers, through the HTTP server
// on loopback.
#include "common/middleware/recovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "common/middleware/request_logger.hpp"
#include "filter_fixture.hpp"

namespace quorvex::common::middleware {
namespace {

namespace asio = boost::asio;
using http::RequestContext;

// Recovery is installed ahead of the request logger, so it wraps the logger as well as the
// handlers. An exception passes through the logger before recovery turns it into an answer. cfg is
// taken by value, so filling in Logger leaves the caller's configuration as it was.
void Routes(http::Router& r, const logger::Logger& log, RecoveryConfig cfg) {
  cfg.Logger = log;
  r.Use(Recovery(cfg), RequestLogger({{"/skipped"}, log}));
  r.GET("/std", [](RequestContext&) -> asio::awaitable<void> {
    throw std::runtime_error("index out of range");
    // Never reached, but the keyword makes the lambda a coroutine. Without it the body would run
    // as a plain function and throw at the call itself, not when the awaitable is awaited.
    co_return;
  });
  r.GET("/int", [](RequestContext&) -> asio::awaitable<void> {
    // An int has no what() to read, so the answer is expected to carry the fixed text "unknown
    // exception".
    throw 42;
    co_return;
  });
  r.GET("/text", [](RequestContext&) -> asio::awaitable<void> {
    // A string is not a std::exception either, yet its text is expected in the answer, unlike the
    // int above.
    throw std::string("plain text");
    co_return;
  });
  r.GET("/skipped", [](RequestContext&) -> asio::awaitable<void> {
    throw std::logic_error("on a skipped path");
    co_return;
  });
  r.GET("/pipe", [](RequestContext&) -> asio::awaitable<void> {
    // what() joins the given prefix and the error code's text, which gives "write: Broken pipe
    // [system:32]" when broken pipe handling is off.
    throw boost::system::system_error(asio::error::broken_pipe, "write");
    co_return;
  });
  // A filter that throws before the handler: nothing after it may run.
  r.Group("/filtered", [](RequestContext& c) -> asio::awaitable<void> {
     // The throw comes before Next(), so the handler behind this filter is never entered. Without
     // the header the filter passes control on and the handler answers.
     if (c.GetHeader("X-Boom") == "1") throw std::runtime_error("filter failed");
     co_await c.Next();
   }).GET("/x", testing::AnswerOK);
  r.GET("/half", [](RequestContext& c) -> asio::awaitable<void> {
    c.String(200, "first part");
    // A truthy result from Flush ends the handler quietly, so the exception below is thrown only
    // after the flush has reported nothing wrong.
    if (co_await c.Flush()) co_return;
    throw std::runtime_error("mid-stream");
  });
  r.GET("/written", [](RequestContext& c) -> asio::awaitable<void> {
    // The answer is already set when the exception comes, and the test expects this 201 to survive
    // in place of a 500.
    c.String(201, "done");
    throw std::runtime_error("after writing");
    co_return;
  });
}

TEST(Recovery, ExceptionsBecomeInternalErrorAnswers) {
  testing::FilterServer f(
      [](http::Router& r, const logger::Logger& log) { Routes(r, log, RecoveryConfig{}); });
  // message is pasted into the expected JSON without escaping, so a new case must not contain
  // quotes, backslashes or control characters.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"/std", "An unexpected error occurred: index out of range"},
      {"/int", "An unexpected error occurred: unknown exception"},
      {"/text", "An unexpected error occurred: plain text"},
      {"/pipe", "An unexpected error occurred: write: Broken pipe [system:32]"},  // handling off
  };
  for (const auto& c : cases) {
    // A fixed request ID keeps the body predictable, so it can be compared as a whole instead of
    // field by field.
    auto r = f.Call("GET", c.path, {{"X-Request-ID", "rid"}});
    EXPECT_EQ(r.status, 500) << c.path;
    // The expected text is assembled around the case. For /std it holds "operation":"GET /std" and
    // "request_id":"rid", and the closing newline is part of the body.
    EXPECT_EQ(r.body, R"({"success":false,"error":{"message":")" + c.message +
                          R"(","operation":"GET )" + c.path +
                          R"(","request_id":"rid","type":"internal_error"}})"
                          "\n")
        << c.path;
  }
  auto entries = f.Entries("Request error");
  // One error line per case is required before entries[0] is read, because indexing an empty
  // result would be undefined.
  ASSERT_EQ(entries.size(), std::size(cases));
  EXPECT_EQ(entries[0]["request_id"].as_string(), "rid");
  EXPECT_EQ(entries[0]["status_code"].as_int64(), 500);
  // A crash produces no "Request completed" line: the error line stands for it.
  EXPECT_TRUE(f.Entries("Request completed").empty());

  // On a path the request logger skips, the configured logger still reports it.
  auto skipped = f.Call("GET", "/skipped");
  EXPECT_EQ(skipped.status, 500);
  // The four cases above left four lines on this same server, so the skipped path must bring the
  // total to five.
  EXPECT_EQ(f.Entries("Request error").size(), std::size(cases) + 1);
}

TEST(Recovery, AFailingFilterStopsTheChain) {
  testing::FilterServer f(
      [](http::Router& r, const logger::Logger& log) { Routes(r, log, RecoveryConfig{}); });
  auto bad = f.Call("GET", "/filtered/x", {{"X-Boom", "1"}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find("An unexpected error occurred: filter failed"), std::string::npos);
  // "ok" is what the handler answers in the second call below, so finding it here would mean the
  // chain went on after the filter threw.
  EXPECT_EQ(bad.body.find("ok"), std::string::npos);
  auto good = f.Call("GET", "/filtered/x");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "ok");
}

TEST(Recovery, DebugAddsTheStack) {
  RecoveryConfig cfg;
  cfg.Debug = true;
  testing::FilterServer f([&](http::Router& r, const logger::Logger& log) { Routes(r, log, cfg); });
  auto r = f.Call("GET", "/std");
  ASSERT_EQ(r.status, 500);
  auto body = json::Parse(r.body);
  ASSERT_TRUE(body.ok()) << r.body;
  // e refers into body, so body has to stay alive and unchanged while e is read.
  auto& e = body->as_object()["error"].as_object();
  EXPECT_EQ(e["message"].as_string(), "An unexpected error occurred: index out of range");
  EXPECT_FALSE(e["stack"].as_string().empty());
  EXPECT_FALSE(e.contains("details"));
}

TEST(Recovery, BrokenPipeHandlingRecordsAPlainError) {
  RecoveryConfig cfg;
  // With the switch on, the message is just "broken pipe", without the "An unexpected error
  // occurred" prefix or the system text that the first test expects for the same route.
  cfg.HandleBrokenPipe = true;
  testing::FilterServer f([&](http::Router& r, const logger::Logger& log) { Routes(r, log, cfg); });
  auto r = f.Call("GET", "/pipe", {{"X-Request-ID", "p"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      R"({"success":false,"error":{"message":"broken pipe","operation":"GET /pipe","request_id":"p","type":"internal_error"}})"
      "\n");
  // Other exceptions are unaffected by the switch.
  EXPECT_NE(f.Call("GET", "/std").body.find("index out of range"), std::string::npos);
}

TEST(Recovery, WrittenAnswersAreKeptAndHalfStreamsCut) {
  testing::FilterServer f(
      [](http::Router& r, const logger::Logger& log) { Routes(r, log, RecoveryConfig{}); });
  auto written = f.Call("GET", "/written");
  EXPECT_EQ(written.status, 201);
  EXPECT_EQ(written.body, "done");

  // The test has to see how the stream stops as well as which bytes arrive, so it reads the
  // connection piece by piece instead of using Call.
  testing::RawHttpClient c(f.server->Port());
  ASSERT_TRUE(c.Send("GET /half HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Pieces may arrive split in any way, so they are joined until a read yields nothing, and only
  // the sum is compared.
  std::string body;
  while (auto part = c.ReadBodySome()) body += *part;
  EXPECT_EQ(body, "first part");
  EXPECT_FALSE(c.Ended()) << "a failed stream must not end as if complete";
  // Both calls went to the same server, so this covers /written as well as /half: neither
  // exception may leave an error line.
  EXPECT_TRUE(f.Entries("Request error").empty()) << "nothing more can be answered";
}

TEST(Recovery, CustomHandlerTakesOver) {
  RecoveryConfig cfg;
  // The handler writes its own answer and returns true. The test expects exactly that answer, with
  // no 500 and no JSON error around it.
  cfg.CustomRecoveryHandler = [](RequestContext& c, std::exception_ptr) {
    c.String(503, "custom");
    return true;
  };
  testing::FilterServer f([&](http::Router& r, const logger::Logger& log) { Routes(r, log, cfg); });
  auto r = f.Call("GET", "/std");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "custom");
}

}  // namespace
}  // namespace quorvex::common::middleware
