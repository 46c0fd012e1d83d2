// The error handler turning recorded errors into the REST error envelope, behind the request
// logger, through the HTTP server on loopback.
#include "common/middleware/error_handler.hpp"

#include <gtest/gtest.h>

#include "common/context/trace.hpp"
#include "common/errors/app_error.hpp"
#include "common/middleware/request_logger.hpp"
#include "filter_fixture.hpp"

namespace quorvex::common::middleware {
namespace {

namespace asio = boost::asio;
using http::RequestContext;

// Checks how errors that a handler records on the request context turn into a status, a JSON body
// and a log entry. Recorded builds a numbered set of errors, and Routes serves each under /e/ and
// its number, behind an optional request logger, a filter that can add a span, and the error
// handler. Each test picks a configuration, requests a path and compares the answer with the
// captured "Request error" entries. The numbers tie this together: Recorded, kCases and the table
// in ReleaseBodiesByErrorType must stay in step.
common::Error Recorded(int i) {
  switch (i) {
    case 0:
      return Errorf("failed to load: {}",
                    Errorf("lookup: {}", errors::NewNotFoundError("server", "Server not found")));
    case 1:
      return errors::NewValidationError("Invalid request",
                                        errors::FieldErrorMap{{"name", "required"}});
    case 2:
      return NewError("redis: connection refused");
    case 3: {
      errors::AppError e;
      e.Type = "teapot";
      e.Message = "short and stout";
      return errors::ToError(e);
    }
    case 4:
      return errors::NewUnauthorizedError("Token expired", boost::json::object{{"z", 1}, {"a", 2}});
    default: {
      errors::ValidationErr v;
      v.Message = "bad input";
      v.AddField("b", "too long").AddField("a", "missing");
      return Errorf("decode: {}", errors::ToError(v));
    }
  }
}
// Five numbered cases plus the default, which index 5 reaches. A larger value without a new case
// would repeat the default error and read past the end of the six-entry table in
// ReleaseBodiesByErrorType.
constexpr int kCases = 6;

// Filters run in the order they are installed, so the request logger and the span filter have both
// done their work before the error handler calls the route. `cfg` is taken by value, which lets
// the logger be replaced without touching the caller's configuration.
void Routes(http::Router& r, const logger::Logger& log, ErrorHandlerConfig cfg,
            bool withRequestLogger = true) {
  if (withRequestLogger) r.Use(RequestLogger({{}, log}));
  // A span the tracing layer would have started.
  r.Use([](RequestContext& c) -> asio::awaitable<void> {
    // The span goes on the context before Next, so that everything further down the chain sees it.
    // Requests without "X-Trace: 1" have no span from here.
    if (c.GetHeader("X-Trace") == "1") {
      SpanContext span;
      span.trace_id = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                       0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
      span.span_id = {0, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
      c.SetContext(c.Context().WithValue<ActiveSpanKey>(span));
    }
    co_await c.Next();
  });
  // Without the capturing logger here, Entries would find nothing from the error handler.
  cfg.Logger = log;
  r.Use(ErrorHandler(cfg));
  for (int i = 0; i < kCases; ++i) {
    // `i` is captured by value because the handler runs long after the loop has ended.
    r.GET("/e/" + std::to_string(i), [i](RequestContext& c) -> asio::awaitable<void> {
      c.AddError(Recorded(i));
      co_return;
    });
  }
  r.GET("/fine", testing::AnswerOK);
  r.GET("/written", [](RequestContext& c) -> asio::awaitable<void> {
    // The answer is written first and the error recorded afterwards, the order that
    // AnAnswerAlreadyWrittenIsNotAppendedTo relies on.
    c.String(202, "accepted");
    c.AddError(NewError("late failure"));
    co_return;
  });
}

TEST(ErrorHandler, ReleaseBodiesByErrorType) {
  testing::FilterServer f(
      [](http::Router& r, const logger::Logger& log) { Routes(r, log, ErrorHandlerConfig{}); });
  // Entry N is the answer for /e/N. Wrapping keeps the type and adds its text in front of the
  // message, so the doubly wrapped not-found error is still a 404. An AppError with only a type
  // and message gives 500 but keeps "teapot", and a ValidationErr gives 500 with "internal_error"
  // while its field errors are still listed. The details recorded in case 4 do not appear, since
  // Debug is off.
  struct Case {
    int status;
    std::string error;  // the "error" object
  } cases[] = {
      {404,
       R"({"message":"failed to load: lookup: Server not found","operation":"GET /e/0","request_id":"req-1","type":"not_found"})"},
      {400,
       R"({"field_errors":{"name":"required"},"message":"Invalid request","operation":"GET /e/1","request_id":"req-1","type":"validation_error"})"},
      {500,
       R"({"message":"redis: connection refused","operation":"GET /e/2","request_id":"req-1","type":"internal_error"})"},
      {500,
       R"({"message":"short and stout","operation":"GET /e/3","request_id":"req-1","type":"teapot"})"},
      {401,
       R"({"message":"Token expired","operation":"GET /e/4","request_id":"req-1","type":"unauthorized"})"},
      {500,
       R"({"field_errors":{"a":"missing","b":"too long"},"message":"decode: bad input","operation":"GET /e/5","request_id":"req-1","type":"internal_error"})"},
  };
  for (int i = 0; i < kCases; ++i) {
    auto r = f.Call("GET", "/e/" + std::to_string(i), {{"X-Request-ID", "req-1"}});
    EXPECT_EQ(r.status, cases[i].status) << i;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // The whole body is compared as text, so the sorted keys inside "error" and the closing
    // newline are part of what is checked.
    EXPECT_EQ(r.body, R"({"success":false,"error":)" + cases[i].error + "}\n") << i;
  }
  auto fine = f.Call("GET", "/fine");
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "ok");
  // One entry for each failing request; the successful /fine adds none.
  EXPECT_EQ(f.Entries("Request error").size(), static_cast<std::size_t>(kCases));
}

TEST(ErrorHandler, LogLineCarriesTheRequest) {
  testing::FilterServer f(
      [](http::Router& r, const logger::Logger& log) { Routes(r, log, ErrorHandlerConfig{}); },
      testing::TrustLoopback());
  // The forwarded address becomes client_ip only because TrustLoopback makes the test's own
  // connection a trusted proxy.
  f.Call(
      "GET", "/e/0",
      {{"X-Request-ID", "req-7"}, {"User-Agent", "probe/1"}, {"X-Forwarded-For", "203.0.113.9"}});
  auto entries = f.Entries("Request error");
  ASSERT_EQ(entries.size(), 1u);
  auto& e = entries[0];
  EXPECT_EQ(e["level"].as_string(), "error");
  EXPECT_EQ(e["error_type"].as_string(), "not_found");
  EXPECT_EQ(e["error"].as_string(), "failed to load: lookup: Server not found");
  EXPECT_EQ(e["status_code"].as_int64(), 404);
  EXPECT_EQ(e["method"].as_string(), "GET");
  EXPECT_EQ(e["path"].as_string(), "/e/0");
  EXPECT_EQ(e["operation"].as_string(), "GET /e/0");
  EXPECT_EQ(e["client_ip"].as_string(), "203.0.113.9");
  EXPECT_TRUE(e["duration_ms"].is_int64());
  EXPECT_EQ(e["user_agent"].as_string(), "probe/1");
  EXPECT_EQ(e["request_id"].as_string(), "req-7");
  EXPECT_EQ(e["trace_id"].as_string(), "");
}

TEST(ErrorHandler, DebugAddsDetailsAndStackAndTraceComesFromTheSpan) {
  ErrorHandlerConfig debug;
  debug.Debug = true;
  // In debug mode the recorded message wins over DefaultMessage, as the "Token expired" check
  // below shows.
  debug.DefaultMessage = "ignored in debug";
  testing::FilterServer f(
      [&](http::Router& r, const logger::Logger& log) { Routes(r, log, debug); });
  auto r = f.Call("GET", "/e/4", {{"X-Trace", "1"}});
  ASSERT_EQ(r.status, 401);
  auto body = json::Parse(r.body);
  ASSERT_TRUE(body.ok());
  auto& e = body->as_object()["error"].as_object();
  // The details were recorded with "z" before "a"; they come back sorted by key.
  EXPECT_EQ(json::Marshal(e["details"]), R"({"a":2,"z":1})");
  EXPECT_FALSE(e["stack"].as_string().empty());
  EXPECT_EQ(e["message"].as_string(), "Token expired");
  // The trace_id set in Routes, as lower-case hex with two digits for each byte: 0x4b, 0xf9 gives
  // "4bf9".
  EXPECT_EQ(e["trace_id"].as_string(), "4bf92f3577b34da6a3ce929d0e0e4736");
  auto entries = f.Entries("Request error");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["trace_id"].as_string(), "4bf92f3577b34da6a3ce929d0e0e4736");
}

// DefaultMessage hides the real text from the client, but the log entry keeps it. The X-Request-ID
// header has no effect here: with the request logger left out, the body has no request_id and the
// logged one is empty.
TEST(ErrorHandler, DefaultMessageWithoutRequestLogger) {
  ErrorHandlerConfig cfg;
  cfg.DefaultMessage = "Something went wrong";
  testing::FilterServer f([&](http::Router& r, const logger::Logger& log) {
    Routes(r, log, cfg, /*withRequestLogger=*/false);
  });
  auto r = f.Call("GET", "/e/2", {{"X-Request-ID", "ignored"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      R"({"success":false,"error":{"message":"Something went wrong","type":"internal_error"}})"
      "\n");
  auto entries = f.Entries("Request error");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["request_id"].as_string(), "");
  EXPECT_EQ(entries[0]["error"].as_string(), "redis: connection refused");
}

TEST(ErrorHandler, AnAnswerAlreadyWrittenIsNotAppendedTo) {
  testing::FilterServer f(
      [](http::Router& r, const logger::Logger& log) { Routes(r, log, ErrorHandlerConfig{}); });
  auto r = f.Call("GET", "/written");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "accepted");
  // The late error leaves the 202 and its body alone but is still logged.
  EXPECT_EQ(f.Entries("Request error").size(), 1u);
}

TEST(ErrorHandler, CustomHandlerTakesOver) {
  ErrorHandlerConfig cfg;
  cfg.CustomErrorHandler = [](RequestContext& c, const Error& err) {
    c.String(418, "custom: " + err.Message());
    // Returning true means the error is dealt with: the handler neither writes its own envelope
    // nor logs a "Request error" entry.
    return true;
  };
  testing::FilterServer f([&](http::Router& r, const logger::Logger& log) { Routes(r, log, cfg); });
  auto r = f.Call("GET", "/e/2");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "custom: redis: connection refused");
  EXPECT_TRUE(f.Entries("Request error").empty());
}

}  // namespace
}  // namespace quorvex::common::middleware
