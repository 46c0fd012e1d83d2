// Which answers tell that the upstream no longer knows a session.
#include "proxy/service/upstream/upstream_sessions.hpp"

#include <gtest/gtest.h>

namespace quorvex::proxy::service::upstream {
namespace {

TEST(SessionLost, Table) {
  struct Case {
    int status;
    std::string body;
    bool lost;
  } cases[] = {
      {404, "", true},
      {404, R"({"error":"whatever"})", true},
      // The routing of the official SDK's examples answers an unknown session 400.
      {400,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":1})",
       true},
      {400, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})",
       false},
      {400, "not json", false},
      {400, "", false},
      {200, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Session expired"},"id":1})",
       false},
      {500, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionLost(c.status, c.body), c.lost) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace quorvex::proxy::service::upstream
