#include "common/protocol/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/json/json.hpp"

namespace quorvex::common::protocol {
namespace {

TEST(JsonRpc, RequestRoundTripKeepsIdTypeAndOmitsEmpty) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"},
      {R"({"id":"abc","method":"ping","params":{"b":1,"a":2}})",
       R"({"id":"abc","method":"ping","params":{"a":2,"b":1}})"},
      {R"({"id":null,"method":"x","_meta":{}})", R"({"method":"x"})"},
      {R"({"jsonrpc":"2.0","id":3,"result":{"action":"accept"},"extra":1})",
       R"({"jsonrpc":"2.0","id":3,"result":{"action":"accept"}})"},
      {R"({"method":"m","_meta":{"progressToken":1}})",
       R"({"method":"m","_meta":{"progressToken":1}})"},
      {R"({"error":{"code":-1,"message":"no"},"id":[1,"x\u0001"],"jsonrpc":"2.0"})",
       R"({"jsonrpc":"2.0","id":[1,"x\u0001"],"error":{"code":-1,"message":"no"}})"},
      {R"({"params":[{"z":{"y":0.5}}],"method":"é\n"})",
       R"({"method":"é\n","params":[{"z":{"y":0.5}}]})"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(json::Marshal(ToJson(*r)), c.out);
    // Written directly, the same text.
    EXPECT_EQ(Marshal(*r), c.out);
  }
}

TEST(JsonRpc, MalformedRequests) {
  for (const char* in : {"[]", "[{\"method\":\"x\"}]", "not json", "\"s\"", R"({"method":5})",
                         R"({"jsonrpc":1})", R"({"_meta":[1]})", ""}) {
    EXPECT_FALSE(ParseRequest(in).ok()) << in;
  }
}

TEST(JsonRpc, ResponseWritesIdAndJsonrpcAlways) {
  Response r;
  EXPECT_EQ(json::Marshal(ToJson(r)), R"({"jsonrpc":"","id":null})");
  auto e = ErrorResponse(boost::json::value(1), -32601, "method not implemented");
  EXPECT_EQ(
      json::Marshal(ToJson(e)),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not implemented"}})");
  // The two success answers as sent: a result value, and a result's text spliced in as it is.
  EXPECT_EQ(Encode(Message(ResultResponse(boost::json::value("a"), boost::json::object{{"x", 1}}))),
            "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{\"x\":1}}\n");
  EXPECT_EQ(Encode(Message(RawResultResponse(boost::json::value(2), R"({"tools":[]})"))),
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}\n");
}

TEST(JsonRpc, ParseResponsePassesErrorsAndDropsUnknownMembers) {
  auto r = ParseResponse(
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":"boom","data":{"z":1,"a":2}},"other":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(
      json::Marshal(ToJson(*r)),
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":"boom","data":{"a":2,"z":1}}})");
  EXPECT_FALSE(ParseResponse("<html>").ok());
  EXPECT_FALSE(ParseResponse(R"({"error":"text"})").ok());
}

// An upstream's error code written as a float is taken when it is an integer that fits; any
// other is refused (the range check once came after a cast that was undefined for 1e300).
TEST(JsonRpc, ParseResponseTakesIntegralFloatCodesOnly) {
  struct Case {
    const char* code;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"-32000.0", -32000},
      {"4.5e3", 4500},
      {"-9.223372036854775808e18", INT64_MIN},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"9.223372036854775808e18", std::nullopt},
      {"-32000.5", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseResponse(std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":)") + c.code +
                           R"(,"message":"m"}})");
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.code << ": " << r.error().Message();
      EXPECT_EQ(r->Error->Code, *c.want) << c.code;
    } else {
      ASSERT_FALSE(r.ok()) << c.code;
      EXPECT_EQ(r.error().Message(), "invalid JSON-RPC response: error.code must be an integer")
          << c.code;
    }
  }
}

// Ids must survive a JavaScript peer (doubles: exact only up to 2^53 - 1) and never repeat,
// also when many threads draw them within the same microsecond.
TEST(JsonRpc, NewIdIsUniqueAndExactInEveryJSONPeer) {
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<std::int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(NewID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (const auto& ids : drawn) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ASSERT_GE(ids[i], 1);
      ASSERT_LE(ids[i], kMaxExactJSONInteger);
      if (i > 0) ASSERT_GT(ids[i], ids[i - 1]);
      // The id reads back the same through a double, as a JavaScript peer reads it.
      ASSERT_EQ(static_cast<std::int64_t>(static_cast<double>(ids[i])), ids[i]);
    }
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // Seeded from the clock: a restarted process does not begin again at 1.
  EXPECT_GT(*all.begin(), 1'600'000'000'000'000LL);
}

}  // namespace
}  // namespace quorvex::common::protocol
