// Request filters in front of test routes on a real HTTP server on loopback, with their log
// entries captured as JSON lines.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "support/http_server_test_client.hpp"
#include "support/http_server_test_server.hpp"

namespace quorvex::testing {

struct FilterServer {
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  common::logger::Logger logger = CaptureLogger(sink);
  std::unique_ptr<TestHTTPServer> server;

  // `setup` installs filters and routes, given the capturing logger.
  explicit FilterServer(
      std::function<void(common::http::Router&, const common::logger::Logger&)> setup,
      common::http::ServerOptions options = {}) {
    server = std::make_unique<TestHTTPServer>([&](common::http::Router& r) { setup(r, logger); },
                                              std::move(options));
  }

  RawResponse Call(const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   const std::string& body = "") {
    RawHttpClient c(server->Port());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    EXPECT_TRUE(c.Send(req));
    auto r = c.Read();
    return r ? *r : RawResponse{};
  }

  // The captured entries whose "msg" is `msg`, parsed.
  std::vector<boost::json::object> Entries(const std::string& msg) const {
    std::vector<boost::json::object> out;
    std::istringstream lines(sink->Text());
    for (std::string line; std::getline(lines, line);) {
      auto v = common::json::Parse(line);
      if (!v.ok() || !v->is_object()) continue;
      const auto& o = v->as_object();
      if (o.contains("msg") && o.at("msg").as_string() == msg) out.push_back(o);
    }
    return out;
  }
};

// Server options under which the test's own loopback connections count as a trusted proxy, so
// that "X-Forwarded-For" and "X-Real-IP" name the client.
inline common::http::ServerOptions TrustLoopback() {
  common::http::ServerOptions o;
  o.TrustedProxies = *common::http::TrustedProxies::Parse({"127.0.0.1"});
  return o;
}

inline boost::asio::awaitable<void> AnswerOK(common::http::RequestContext& c) {
  c.String(200, "ok");
  co_return;
}

}  // namespace quorvex::testing
