// Talking MCP to a demo server from a test: JSON-RPC messages POSTed through the project's HTTP
// client, answers read in either framing (one JSON body, or an event stream of one "message"
// event), and the "listening on" line of the stand-in programs.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>

#include "common/http/client.hpp"
#include "common/json/json.hpp"
#include "support/io_thread.hpp"
#include "support/process.hpp"

namespace quorvex::testing {

// A JSON text the test itself wrote.
inline boost::json::value ParseJSON(std::string_view text) {
  auto v = common::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : boost::json::value(nullptr);
}

// The events of an event-stream body: each event's type (empty when it has none) and data.
inline std::vector<std::pair<std::string, std::string>> ParseEvents(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> events;
  std::string type, data;
  bool any = false;
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.empty()) {
      if (any) events.emplace_back(type, data);
      type.clear();
      data.clear();
      any = false;
    } else if (line.rfind("event: ", 0) == 0) {
      type = std::string(line.substr(7));
      any = true;
    } else if (line.rfind("data: ", 0) == 0) {
      if (!data.empty()) data += "\n";
      data += std::string(line.substr(6));
      any = true;
    }
  }
  return events;
}

class McpTestClient {
 public:
  explicit McpTestClient(std::string base_url) : url_(std::move(base_url) + "/mcp") {}

  const std::string& URL() const { return url_; }

  common::http::ClientResponse Post(const std::string& body, const std::string& session = "",
                                    const std::map<std::string, std::string>& headers = {},
                                    const std::string& query = "") {
    common::http::ClientRequest req;
    req.Method = "POST";
    req.URL = url_ + query;
    req.Header.Set("Content-Type", "application/json");
    req.Header.Set("Accept", "application/json, text/event-stream");
    if (!session.empty()) req.Header.Set("Mcp-Session-Id", session);
    for (const auto& [k, v] : headers) req.Header.Set(k, v);
    req.Body = body;
    auto r = loop_.Run(client_.Do(common::Context::Background(), std::move(req)));
    if (!r.ok()) {
      ADD_FAILURE() << "POST " << url_ << ": " << r.error().Message();
      return {};
    }
    return std::move(*r);
  }

  common::http::ClientResponse Send(common::http::ClientRequest req) {
    auto r = loop_.Run(client_.Do(common::Context::Background(), std::move(req)));
    if (!r.ok()) {
      ADD_FAILURE() << req.Method << " " << req.URL << ": " << r.error().Message();
      return {};
    }
    return std::move(*r);
  }

  // The JSON-RPC message of a 200 answer, in whichever framing it came; checks the framing.
  static boost::json::value Message(const common::http::ClientResponse& r) {
    auto type = r.Header.Get("Content-Type");
    std::string data;
    if (type.rfind("text/event-stream", 0) == 0) {
      auto events = ParseEvents(r.Body);
      EXPECT_EQ(events.size(), 1u) << r.Body;
      if (events.empty()) return nullptr;
      EXPECT_EQ(events[0].first, "message");
      EXPECT_EQ(r.Body, "event: message\ndata: " + events[0].second + "\n\n");
      data = events[0].second;
    } else {
      EXPECT_EQ(type, "application/json") << r.Body;
      data = r.Body;
    }
    auto v = common::json::Parse(data);
    EXPECT_TRUE(v.ok()) << r.Body;
    return v.ok() ? *v : boost::json::value(nullptr);
  }

  static std::string Request(const boost::json::value& id, std::string_view method,
                             boost::json::object params = {}) {
    return common::json::Marshal(boost::json::object{
        {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  }

  // Opens a session; empty (with a test failure) when that did not work.
  std::string Initialize(const std::map<std::string, std::string>& headers = {},
                         const std::string& query = "") {
    auto r = Post(Request(0, "initialize",
                          {{"protocolVersion", "2025-06-18"},
                           {"capabilities", boost::json::object{}},
                           {"clientInfo", {{"name", "test"}, {"version", "1"}}}}),
                  "", headers, query);
    EXPECT_EQ(r.StatusCode, 200) << r.Body;
    std::string session(r.Header.Get("Mcp-Session-Id"));
    EXPECT_FALSE(session.empty());
    return session;
  }

  // One request in `session`; the answer's message (null with a test failure when the status
  // is not 200).
  boost::json::value Call(const std::string& session, const boost::json::value& id,
                          std::string_view method, boost::json::object params = {},
                          const std::map<std::string, std::string>& headers = {},
                          const std::string& query = "") {
    auto r = Post(Request(id, method, std::move(params)), session, headers, query);
    EXPECT_EQ(r.StatusCode, 200) << r.Body;
    if (r.StatusCode != 200) return nullptr;
    return Message(r);
  }

  common::http::Client& Client() { return client_; }
  TestIoThread& Loop() { return loop_; }

 private:
  std::string url_;
  TestIoThread loop_;
  common::http::Client client_;
};

// The URL a program printed in its "listening on" line; empty (with a failure) when none came.
inline std::string ListeningURL(ChildProcess& p) {
  if (!p.WaitForOutput("listening on http", std::chrono::seconds(10))) {
    ADD_FAILURE() << "no listening line; stderr: " << p.Stderr();
    return "";
  }
  std::smatch m;
  auto out = p.Stdout();
  if (!std::regex_search(out, m, std::regex("listening on (http://[^\\s]+)\n"))) {
    ADD_FAILURE() << "stdout: " << out;
    return "";
  }
  return m[1];
}

// The text of the first content item of a tool result.
inline std::string ToolText(const boost::json::value& message) {
  const auto* result = message.is_object() ? message.get_object().if_contains("result") : nullptr;
  if (!result || !result->is_object()) return "";
  const auto* content = result->get_object().if_contains("content");
  if (!content || !content->is_array() || content->get_array().empty()) return "";
  const auto* text = content->get_array()[0].get_object().if_contains("text");
  return text && text->is_string() ? std::string(text->get_string()) : "";
}

}  // namespace quorvex::testing
