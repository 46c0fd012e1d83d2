// The request logger: request IDs, the per-request values and the "Request completed" line,
// through the HTTP server on loopback.
#include "common/middleware/request_logger.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "filter_fixture.hpp"

namespace quorvex::common::middleware {
namespace {

namespace asio = boost::asio;
using http::RequestContext;

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant).
// The pattern has no anchors, so it is used with regex_match, which has to match the whole string.
const std::regex kUUIDv4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Reports what the request logger left in the context.
asio::awaitable<void> Echo(RequestContext& c) {
  const auto& ctx = c.Context();
  auto start = GetRequestStartTime(ctx);
  // A missing start time counts as an hour old, which is over the five-second limit below, so
  // fresh_start comes out false instead of needing a separate case.
  auto age = start ? std::chrono::system_clock::now() - *start : std::chrono::hours(1);
  // The tests compare this answer as text, so the order of the members matters: adding or moving
  // one means changing the expected bodies too.
  boost::json::object o{
      {"id", GetRequestID(ctx)},
      {"operation", GetOperation(ctx)},
      {"has_logger", GetRequestLogger(ctx).has_value()},
      {"fresh_start", age >= std::chrono::seconds(0) && age < std::chrono::seconds(5)}};
  // The line goes through the logger found in the context, which lets a test check that the
  // request ID is attached without the handler passing it.
  if (auto log = GetRequestLogger(ctx)) log->Info("from the handler");
  c.JSON(200, o);
  co_return;
}

// Each test builds its own server and log sink, so entries can be counted from zero. The options
// decide whether the loopback peer counts as a trusted proxy, and the default does not trust it.
struct Fixture : testing::FilterServer {
  explicit Fixture(http::ServerOptions options = {})
      : testing::FilterServer(
            [](http::Router& r, const logger::Logger& log) {
              // /health shares its handler with /who, so any difference between the two answers
              // comes from the skip list alone.
              r.Use(RequestLogger({{"/health"}, log}));
              r.GET("/who", Echo);
              r.GET("/health", Echo);
              r.POST("/big", [](RequestContext& c) -> asio::awaitable<void> {
                // A body of known length with nothing added lets the test expect a response_size
                // of exactly 1234.
                c.String(201, std::string(1234, 'x'));
                co_return;
              });
            },
            std::move(options)) {}
};

TEST(RequestLogger, GivenRequestIDIsKeptEverywhere) {
  // Loopback has to be trusted here for the X-Real-IP value to be expected as remote_addr. The
  // next test sends the same header without that trust and expects 127.0.0.1.
  Fixture f(testing::TrustLoopback());
  auto r = f.Call(
      "GET", "/who?b=2&a=1",
      {{"X-Request-ID", "abc-123"}, {"User-Agent", "client/2"}, {"X-Real-IP", "198.51.100.4"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("X-Request-ID"), "abc-123");
  EXPECT_EQ(r.body,
            R"({"id":"abc-123","operation":"GET /who","has_logger":true,"fresh_start":true})"
            "\n");
  auto handler = f.Entries("from the handler");
  ASSERT_EQ(handler.size(), 1u);
  EXPECT_EQ(handler[0]["request_id"].as_string(), "abc-123");

  auto done = f.Entries("Request completed");
  ASSERT_EQ(done.size(), 1u);
  auto& e = done[0];
  EXPECT_EQ(e["level"].as_string(), "info");
  EXPECT_EQ(e["request_id"].as_string(), "abc-123");
  EXPECT_EQ(e["method"].as_string(), "GET");
  EXPECT_EQ(e["path"].as_string(), "/who");
  EXPECT_EQ(e["status"].as_int64(), 200);
  EXPECT_TRUE(e["latency"].is_string());
  // The size is taken from the body received, which includes the trailing newline that follows the
  // JSON.
  EXPECT_EQ(e["response_size"].as_int64(), static_cast<std::int64_t>(r.body.size()));
  EXPECT_EQ(e["remote_addr"].as_string(), "198.51.100.4");
  EXPECT_EQ(e["user_agent"].as_string(), "client/2");
  // Parameter names and their order as sent, b before a, are kept; only the values are replaced.
  EXPECT_EQ(e["query"].as_string(), "b=[REDACTED]&a=[REDACTED]");
}

TEST(RequestLogger, WhatTheClientSentIsLoggedBoundedAndWithoutSecrets) {
  Fixture f;  // the loopback peer is no trusted proxy
  // One slash and 4000 letters make 4001 bytes, the count that the shortened path must report.
  const std::string longPath = "/" + std::string(4000, 'p');
  auto r = f.Call("GET", longPath + "?code=oauth-code-1&state=s3&access_token=t0k&flag",
                  {{"User-Agent", std::string(5000, 'u')},
                   {"X-Request-ID", std::string(1000, 'i')},
                   {"X-Real-IP", "198.51.100.4"}});
  EXPECT_EQ(r.status, 404);
  // An over-long request ID is replaced, not echoed.
  EXPECT_TRUE(std::regex_match(std::string(r.headers.Get("X-Request-ID")), kUUIDv4));
  // This ID is short enough but contains a space, so length is not the only ground for replacing
  // what the client sent.
  auto g = f.Call("GET", "/who", {{"X-Request-ID", "has space"}});
  EXPECT_TRUE(std::regex_match(std::string(g.headers.Get("X-Request-ID")), kUUIDv4));

  auto done = f.Entries("Request completed");
  ASSERT_EQ(done.size(), 2u);
  auto& e = done[0];
  // 256 bytes are kept, here the slash and 255 letters, followed by the full original length. The
  // user agent below follows the same rule: 256 of its 5000 bytes remain.
  EXPECT_EQ(e["path"].as_string(), "/" + std::string(255, 'p') + "...[4001 bytes]");
  EXPECT_EQ(e["user_agent"].as_string(), std::string(256, 'u') + "...[5000 bytes]");
  // flag has no equals sign and therefore no value to hide, so it stays as it was sent.
  EXPECT_EQ(e["query"].as_string(),
            "code=[REDACTED]&state=[REDACTED]&access_token=[REDACTED]&flag");
  EXPECT_EQ(e["remote_addr"].as_string(), "127.0.0.1") << "X-Real-IP from an untrusted peer";
  const auto text = f.sink->Text();
  // The run of sixteen letters comes from the rejected request ID. Searching for a short piece
  // also catches an ID that was logged in shortened form.
  for (const char* secret : {"oauth-code-1", "t0k", "iiiiiiiiiiiiiiii"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST(RequestLogger, FreshUUIDWithoutHeaderAndALineForEveryStatus) {
  Fixture f;
  auto a = f.Call("POST", "/big");
  auto b = f.Call("GET", "/missing");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(b.status, 404);
  std::string idA(a.headers.Get("X-Request-ID"));
  std::string idB(b.headers.Get("X-Request-ID"));
  EXPECT_TRUE(std::regex_match(idA, kUUIDv4)) << idA;
  EXPECT_TRUE(std::regex_match(idB, kUUIDv4)) << idB;
  EXPECT_NE(idA, idB);

  auto done = f.Entries("Request completed");
  ASSERT_EQ(done.size(), 2u);
  // The generated ID in the log must be the one the client received, or the two could not be
  // matched up.
  EXPECT_EQ(done[0]["request_id"].as_string(), idA);
  EXPECT_EQ(done[0]["status"].as_int64(), 201);
  EXPECT_EQ(done[0]["response_size"].as_int64(), 1234);
  // Without a query string the member is left out entirely, not written as empty.
  EXPECT_FALSE(done[0].contains("query"));
  EXPECT_EQ(done[0]["remote_addr"].as_string(), "127.0.0.1");
  EXPECT_EQ(done[1]["status"].as_int64(), 404);
  EXPECT_EQ(done[1]["path"].as_string(), "/missing");
}

TEST(RequestLogger, SkippedPathsGetNothing) {
  Fixture f;
  auto r = f.Call("GET", "/health", {{"X-Request-ID", "given"}});
  ASSERT_EQ(r.status, 200);
  // Even an ID supplied by the client is not echoed on a skipped path.
  EXPECT_FALSE(r.headers.Has("X-Request-ID"));
  // The context holds none of the values, so the strings are empty, and fresh_start is false
  // because Echo takes a missing start time as an hour old.
  EXPECT_EQ(r.body, R"({"id":"","operation":"","has_logger":false,"fresh_start":false})"
                    "\n");
  EXPECT_TRUE(f.Entries("Request completed").empty());
}

}  // namespace
}  // namespace quorvex::common::middleware
