// A demo MCP server: MCP over streamable HTTP at "/mcp", with sessions, for local runs and tests.
//
//   POST /mcp    one JSON-RPC message. "initialize" opens a session and returns its id in the
//                "Mcp-Session-Id" answer header; every other message needs that header: without
//                it the answer is 400, with an unknown id 404 (JSON-RPC error bodies). A
//                notification ("notifications/initialized", ...) and a client's answer to one of
//                the server's own requests are answered 202 without a body. Requests are answered
//                in the server's framing (`AnswerMode`): one JSON body, or an event stream that
//                carries one "message" event and ends.
//   DELETE /mcp  ends the session named by "Mcp-Session-Id" (404 when unknown).
//   GET /mcp     405: the server offers no stream of its own.
//   GET /health  200 "OK".
//
// Methods: initialize, ping, tools/list, tools/call, prompts/list, prompts/get, resources/list,
// resources/read. Tools (their names carry the configured prefix):
//   echo {text}      the text back;
//   add {a, b}       the sum;
//   slow {ms}        waits that long (bounded by `MaxSlowWait`), then answers;
//   secret_check     whether the configured header / query parameter arrived non-empty, never its
//                    value;
//   ask {message}    answers with an event stream: the first event is an "elicitation/create"
//                    request (the server's own id) asking for a platform; the client POSTs its
//                    answer (a JSON-RPC response with that id) in the same session, which is
//                    answered 202; then the stream carries the call's result, with the call's id,
//                    reporting the answer, and ends. Without an answer within
//                    `ElicitationTimeout` the stream ends with a JSON-RPC error instead.
//
// A request whose "mcp-protocol-version" header names a revision the server does not speak is
// answered 400.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "common/http/request_context.hpp"
#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "tools/devstack/demo_mcp_catalog.hpp"
#include "tools/devstack/demo_mcp_options.hpp"
#include "tools/devstack/demo_mcp_sessions.hpp"

namespace quorvex::devstack {

class DemoMcpServer {
 public:
  DemoMcpServer(DemoMcpOptions options, common::logger::Logger logger);
  DemoMcpServer(const DemoMcpServer&) = delete;
  DemoMcpServer& operator=(const DemoMcpServer&) = delete;

  // Registers the routes above; the server must outlive the router's requests.
  void RegisterRoutes(common::http::Router& router);

  const DemoMcpOptions& Options() const { return options_; }

 private:
  boost::asio::awaitable<void> HandlePost(common::http::RequestContext& c);
  void HandleDelete(common::http::RequestContext& c);
  boost::asio::awaitable<void> CallTool(common::http::RequestContext& c, const std::string& session,
                                        const boost::json::value& id,
                                        const boost::json::object& params);
  boost::asio::awaitable<void> Ask(common::http::RequestContext& c, const std::string& session,
                                   const boost::json::value& id, const boost::json::object& args);
  boost::json::object SecretReport(const common::http::RequestContext& c) const;

  // Writes one JSON-RPC message as a 200 answer in the server's framing.
  boost::asio::awaitable<void> Reply(common::http::RequestContext& c, const std::string& session,
                                     const boost::json::value& message);

  DemoMcpOptions options_;
  DemoCatalog catalog_;
  DemoSessionTable sessions_;
  common::logger::Logger logger_;
};

}  // namespace quorvex::devstack
