/*
 * Answers MCP over HTTP: a POST to /mcp is parsed, checked against its session and dispatched by
 * method to the catalog or to a tool. Requests that pass these checks end in Reply, which frames
 * the JSON-RPC message as the configured mode demands, while failures before that point get a
 * plain JSON body with an HTTP error status. The ask tool is the exception in framing: it holds
 * its own event stream open, sends the client a question and sleeps. The client's answer comes in
 * as a separate POST, and the shared session store links the two. A client must therefore call
 * initialize first and send the returned session id with what follows.
 */
#include "tools/devstack/demo_mcp_server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/array.hpp>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "common/json/json.hpp"
#include "common/protocol/jsonrpc.hpp"
#include "common/runtime/io_pool.hpp"

namespace quorvex::devstack {

namespace asio = boost::asio;
namespace json = boost::json;
namespace http = common::http;
namespace logger = common::logger;

namespace {

constexpr std::array<std::string_view, 3> kProtocolVersions = {"2025-06-18", "2025-03-26",
                                                               "2024-11-05"};
constexpr std::string_view kLatestProtocolVersion = "2025-06-18";

bool SupportedVersion(std::string_view v) {
  for (auto known : kProtocolVersions) {
    if (v == known) return true;
  }
  return false;
}

// Treats an explicit null like a missing member, so callers test one pointer. A message with "id":
// null thus counts as having no id.
const json::value* Member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

json::value Success(const json::value& id, json::value result) {
  common::protocol::Response r;
  r.JSONRPC = "2.0";
  r.ID = id;
  r.Result = std::move(result);
  return common::protocol::ToJson(r);
}

json::value Failure(std::optional<json::value> id, const RpcError& e) {
  common::protocol::Response r;
  r.JSONRPC = "2.0";
  r.ID = std::move(id);
  r.Error = common::protocol::ErrorData{e.Code, e.Message, std::nullopt};
  return common::protocol::ToJson(r);
}

std::string Event(const json::value& message) {
  std::string out = "event: message\ndata: ";
  common::json::MarshalTo(message, out);
  // The blank line ends the event; an event stream client does not dispatch it before reading
  // that.
  out += "\n\n";
  return out;
}

// An error outside the JSON-RPC exchange proper (no or unknown session, unreadable body):
// always a JSON body with an HTTP error status.
void HttpError(http::RequestContext& c, int status, std::optional<json::value> id,
               const RpcError& e) {
  c.Data(status, "application/json", common::json::Encode(Failure(std::move(id), e)));
}

// Sets headers and status only. It has to come before the first Write, since they cannot change
// once the body has begun.
void StartEventStream(http::RequestContext& c, const std::string& session) {
  c.Header("Content-Type", "text/event-stream");
  c.Header("Cache-Control", "no-cache");
  c.Header("Mcp-Session-Id", session);
  c.SetStatus(200);
}

// A whole number as an integer, so that 2 + 3 reads "5" and not "5.0".
json::value Number(double v) {
  // Below 9.0e15 a double still holds whole numbers exactly (the limit is 2^53, about 9.007e15)
  // and the cast cannot overflow. Larger values, infinities and fractions such as 2.5 stay
  // doubles.
  if (std::floor(v) == v && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
  return v;
}

json::object InitializeResult(std::string_view version, const DemoMcpOptions& o) {
  json::object caps{{"tools", json::object{{"listChanged", false}}},
                    {"prompts", json::object{{"listChanged", false}}},
                    {"resources", json::object{{"subscribe", false}, {"listChanged", false}}}};
  return json::object{{"protocolVersion", version},
                      {"capabilities", std::move(caps)},
                      {"serverInfo", json::object{{"name", o.Name}, {"version", o.Version}}}};
}

// The tool result that reports the client's answer to the ask tool's question.
json::object AnswerResult(const json::object& reply) {
  // An error from the client becomes a tool result marked as an error, not a JSON-RPC error: the
  // tools/call itself was carried out. It takes precedence if the reply also has a result.
  if (const auto* err = Member(reply, "error")) {
    std::string message;
    if (err->is_object()) {
      if (const auto* m = Member(err->get_object(), "message"); m && m->is_string()) {
        message = std::string(m->get_string());
      }
    }
    return TextResult("The client answered with an error: " + message, true);
  }
  const auto* result = Member(reply, "result");
  const json::value* action =
      result && result->is_object() ? Member(result->get_object(), "action") : nullptr;
  if (!action || !action->is_string()) {
    return TextResult("The client's answer has no action", true);
  }
  json::object structured{{"action", action->get_string()}};
  std::string text =
      fmt::format("The user answered \"{}\"", std::string_view(action->get_string()));
  // A non-null action implies that result is an object, so it can be used here unchecked. With
  // action "accept" and content {"platform":"github"}, the text reads: The user answered "accept"
  // with {"platform":"github"}.
  if (const auto* content = Member(result->get_object(), "content")) {
    structured["content"] = *content;
    text += " with " + common::json::Marshal(*content);
  }
  auto out = TextResult(text);
  out["structuredContent"] = std::move(structured);
  return out;
}

}  // namespace

// The catalog keeps a reference to options_ of this very object, so copying or moving a server
// would leave the new catalog tied to the old one's options.
DemoMcpServer::DemoMcpServer(DemoMcpOptions options, logger::Logger logger)
    : options_(std::move(options)), catalog_(options_), logger_(std::move(logger)) {}

void DemoMcpServer::RegisterRoutes(http::Router& router) {
  // The handlers capture this, so the server has to outlive the router's use of them.
  router.POST("/mcp", [this](http::RequestContext& c) { return HandlePost(c); });
  router.DELETE("/mcp", [this](http::RequestContext& c) -> asio::awaitable<void> {
    HandleDelete(c);
    co_return;
  });
  // There is no standing stream for server messages; the only question a client gets travels on
  // the stream of its own ask call.
  router.GET("/mcp", [](http::RequestContext& c) -> asio::awaitable<void> {
    c.Header("Allow", "POST, DELETE");
    c.String(405, "Method Not Allowed");
    co_return;
  });
  router.GET("/health", [](http::RequestContext& c) -> asio::awaitable<void> {
    c.String(200, "OK");
    co_return;
  });
}

// Sends one JSON-RPC message with HTTP status 200, even when the message is an error: from here
// on, failures are told apart by the body alone.
asio::awaitable<void> DemoMcpServer::Reply(http::RequestContext& c, const std::string& session,
                                           const json::value& message) {
  if (options_.Mode == AnswerMode::JSON) {
    c.Header("Mcp-Session-Id", session);
    c.Data(200, "application/json", common::json::Encode(message));
    co_return;
  }
  StartEventStream(c, session);
  // A failed write means the client left; there is nobody to tell.
  co_await c.Write(Event(message));
}

asio::awaitable<void> DemoMcpServer::HandlePost(http::RequestContext& c) {
  auto parsed = common::json::Parse(c.Request().body);
  // Valid JSON that is not an object, such as a batch array, is refused here too.
  if (!parsed || !parsed->is_object()) {
    HttpError(c, 400, std::nullopt, {kParseError, "Parse error"});
    co_return;
  }
  const json::object& msg = parsed->get_object();
  // Read before the other checks so that their error bodies can name the request they belong to.
  std::optional<json::value> id;
  if (const auto* v = Member(msg, "id")) id = *v;
  const auto* method_value = Member(msg, "method");
  if (method_value && !method_value->is_string()) {
    HttpError(c, 400, id, {kInvalidRequest, "Invalid Request: method must be a string"});
    co_return;
  }
  std::string method = method_value ? std::string(method_value->get_string()) : std::string();

  // The header is optional; only a version that is present and unknown is refused.
  if (auto version = c.GetHeader("mcp-protocol-version");
      !version.empty() && !SupportedVersion(version)) {
    HttpError(
        c, 400, id,
        {kInvalidRequest, fmt::format("Bad Request: unsupported protocol version {}", version)});
    co_return;
  }

  // Handled ahead of the session checks, as the client has no session id yet.
  if (method == "initialize") {
    if (!id) {
      HttpError(c, 400, std::nullopt, {kInvalidRequest, "Invalid Request: initialize needs an id"});
      co_return;
    }
    // A supported version is echoed and anything else gets the latest: "2024-11-05" is answered
    // with itself, "1999-01-01" with "2025-06-18". The client then decides whether to go on.
    std::string version(kLatestProtocolVersion);
    if (const auto* params = Member(msg, "params"); params && params->is_object()) {
      if (const auto* v = Member(params->get_object(), "protocolVersion");
          v && v->is_string() && SupportedVersion(v->get_string())) {
        version = std::string(v->get_string());
      }
    }
    auto session = sessions_.Create();
    logger_.Info("Session opened", {logger::String("session_id", session)});
    co_await Reply(c, session, Success(*id, InitializeResult(version, options_)));
    co_return;
  }

  std::string session(c.GetHeader("Mcp-Session-Id"));
  if (session.empty()) {
    HttpError(c, 400, id, {kInvalidRequest, "Bad Request: Mcp-Session-Id header is required"});
    co_return;
  }
  if (!sessions_.Contains(session)) {
    HttpError(c, 404, id, {kSessionNotFound, "Session not found"});
    co_return;
  }

  if (method.empty()) {
    // A client's answer to one of our own requests.
    if (id && (Member(msg, "result") || Member(msg, "error"))) {
      // Hands the message to the ask call that is waiting in another request. It is refused when
      // no question with this id is pending in this session, for instance because the wait has
      // already timed out.
      if (sessions_.Answer(session, *id, msg)) {
        c.Header("Mcp-Session-Id", session);
        c.AbortWithStatus(202);
      } else {
        HttpError(c, 400, id, {kInvalidRequest, "Bad Request: no pending request with this id"});
      }
      co_return;
    }
    HttpError(c, 400, id, {kInvalidRequest, "Invalid Request"});
    co_return;
  }
  // Without an id the message is acknowledged and otherwise ignored, whatever its method: a
  // tools/call sent this way runs no tool.
  if (!id) {
    // Notifications need no answer.
    c.Header("Mcp-Session-Id", session);
    c.AbortWithStatus(202);
    co_return;
  }

  // Stays empty when params is absent, so the handlers below need not tell the two cases apart.
  json::object params;
  if (const auto* p = Member(msg, "params")) {
    if (!p->is_object()) {
      co_await Reply(c, session,
                     Failure(id, {kInvalidParams, "Invalid params: params must be an object"}));
      co_return;
    }
    params = p->get_object();
  }

  // Each branch below either fills this or returns, which is why it can be dereferenced after the
  // chain.
  std::optional<RpcOutcome> outcome;
  if (method == "ping") {
    outcome = json::value(json::object{});
  } else if (method == "tools/list") {
    outcome = catalog_.ListTools();
  } else if (method == "prompts/list") {
    outcome = catalog_.ListPrompts();
  } else if (method == "resources/list") {
    outcome = catalog_.ListResources();
  } else if (method == "prompts/get") {
    outcome = catalog_.GetPrompt(params);
  } else if (method == "resources/read") {
    outcome = catalog_.ReadResource(params);
  } else if (method == "tools/call") {
    // Writes its own answer, because ask needs to send more than one message.
    co_await CallTool(c, session, *id, params);
    co_return;
  } else {
    outcome = RpcError{kMethodNotFound, fmt::format("Method not found: {}", method)};
  }
  if (auto* err = std::get_if<RpcError>(&*outcome)) {
    co_await Reply(c, session, Failure(id, *err));
  } else {
    co_await Reply(c, session, Success(*id, std::get<json::value>(std::move(*outcome))));
  }
}

void DemoMcpServer::HandleDelete(http::RequestContext& c) {
  std::string session(c.GetHeader("Mcp-Session-Id"));
  // Removing is also the existence test, so a second DELETE for the same session gets 404.
  if (session.empty() || !sessions_.Remove(session)) {
    HttpError(c, 404, std::nullopt, {kSessionNotFound, "Session not found"});
    return;
  }
  logger_.Info("Session closed", {logger::String("session_id", session)});
  c.AbortWithStatus(200);
}

// Runs one tool and sends its answer. Unusable parameters end in a JSON-RPC error with code
// kInvalidParams; a tool that ran ends in a result.
asio::awaitable<void> DemoMcpServer::CallTool(http::RequestContext& c, const std::string& session,
                                              const json::value& id, const json::object& params) {
  const auto* name = Member(params, "name");
  if (!name || !name->is_string()) {
    co_await Reply(c, session, Failure(id, {kInvalidParams, "Invalid params: name is required"}));
    co_return;
  }
  // Holds no value until FindTool returns true, so it must not be read on the failure path.
  DemoTool tool;
  if (!catalog_.FindTool(name->get_string(), tool)) {
    co_await Reply(
        c, session,
        Failure(id, {kInvalidParams,
                     fmt::format("Unknown tool: {}", std::string_view(name->get_string()))}));
    co_return;
  }
  json::object args;
  if (const auto* a = Member(params, "arguments")) {
    if (!a->is_object()) {
      co_await Reply(c, session,
                     Failure(id, {kInvalidParams, "Invalid params: arguments must be an object"}));
      co_return;
    }
    args = a->get_object();
  }
  logger_.Info("Tool called", {logger::String("tool", std::string_view(name->get_string())),
                               logger::String("session_id", session)});

  auto invalid = [&](const common::Error& err) {
    return Failure(id, {kInvalidParams, "Invalid params: " + err.Message()});
  };
  switch (tool) {
    case DemoTool::Echo: {
      auto text = StringArgument(args, "text", true);
      if (!text) {
        co_await Reply(c, session, invalid(text.error()));
        co_return;
      }
      co_await Reply(c, session, Success(id, TextResult(*text)));
      co_return;
    }
    case DemoTool::Add: {
      auto a = NumberArgument(args, "a");
      auto b = NumberArgument(args, "b");
      if (!a || !b) {
        // Both arguments are read first; if both are bad, the error names a.
        co_await Reply(c, session, invalid(!a ? a.error() : b.error()));
        co_return;
      }
      // The text and the structured value come from the same converted number and so agree: 2 and
      // 3 give "5" and {"sum":5}, 2 and 0.5 give "2.5" and {"sum":2.5}.
      auto sum = Number(*a + *b);
      auto result = TextResult(common::json::Marshal(sum));
      result["structuredContent"] = json::object{{"sum", sum}};
      co_await Reply(c, session, Success(id, std::move(result)));
      co_return;
    }
    case DemoTool::Slow: {
      auto ms = IntegerArgument(args, "ms");
      if (!ms || *ms < 0) {
        co_await Reply(c, session,
                       ms ? Failure(id, {kInvalidParams, "Invalid params: ms must not be negative"})
                          : invalid(ms.error()));
        co_return;
      }
      auto wait = std::min<common::Nanos>(std::chrono::milliseconds(*ms), options_.MaxSlowWait);
      // The wait ends early only when the client leaves; then nobody reads the answer.
      if (co_await common::runtime::SleepFor(c.Context(), wait)) co_return;
      // Reports the wait used, not the one asked for: with the default limit of 60 seconds, ms =
      // 90000 answers "waited 60000ms".
      co_await Reply(
          c, session,
          Success(id, TextResult(fmt::format(
                          "waited {}ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()))));
      co_return;
    }
    case DemoTool::SecretCheck: {
      co_await Reply(c, session, Success(id, SecretReport(c)));
      co_return;
    }
    case DemoTool::Ask:
      co_await Ask(c, session, id, args);
      co_return;
  }
}

// Tells whether the configured header and query parameter arrived, giving their names but not
// their values. With both configured and only the header sent, the text has the form "header
// X-Demo: present; query key: missing".
json::object DemoMcpServer::SecretReport(const http::RequestContext& c) const {
  json::object structured;
  std::string text;
  auto report = [&](std::string_view kind, const std::string& name, bool present) {
    structured[kind] = json::object{{"name", name}, {"present", present}};
    if (!text.empty()) text += "; ";
    text += fmt::format("{} {}: {}", kind, name, present ? "present" : "missing");
  };
  if (!options_.RequireHeader.empty()) {
    report("header", options_.RequireHeader, !c.GetHeader(options_.RequireHeader).empty());
  }
  if (!options_.RequireQuery.empty()) {
    auto value = http::QueryValue(c.Request().raw_query, options_.RequireQuery);
    // An empty value counts as missing, as it does for the header.
    report("query", options_.RequireQuery, value && !value->empty());
  }
  if (text.empty()) text = "no secret is configured for this server";
  auto out = TextResult(text);
  out["structuredContent"] = std::move(structured);
  return out;
}

// Asks the client a question in the middle of a tool call. The question is registered with the
// session, written as the first event, and the coroutine sleeps until an answer, the timeout or
// the client's departure; the tool's result or error then follows as the second event on the same
// stream.
asio::awaitable<void> DemoMcpServer::Ask(http::RequestContext& c, const std::string& session,
                                         const json::value& id, const json::object& args) {
  if (c.GetHeader("Accept").find("text/event-stream") == std::string_view::npos) {
    co_await Reply(c, session,
                   Failure(id, {kInvalidRequest,
                                "ask answers with an event stream: Accept must include "
                                "text/event-stream"}));
    co_return;
  }
  auto message = StringArgument(args, "message", false);
  if (!message) {
    co_await Reply(c, session,
                   Failure(id, {kInvalidParams, "Invalid params: " + message.error().Message()}));
    co_return;
  }
  // A missing message and an empty one both get this default.
  if (message->empty()) *message = "Which platform should this tool use?";

  // Two nested contexts give the sleep its ways to end: limited follows the request's context and
  // adds the timeout, and waiting adds wake, which the session store receives so that an answer
  // can end the sleep early.
  auto limited = c.Context().WithTimeout(options_.ElicitationTimeout);
  auto [waiting, wake] = limited.WithCancel();
  // Registered before the question is written; otherwise a quick answer could arrive while no
  // question is pending and be refused. There is no id if the session was removed after HandlePost
  // looked it up.
  auto question_id = sessions_.Ask(session, wake);
  if (!question_id) {
    co_await Reply(c, session, Failure(id, {kSessionNotFound, "Session not found"}));
    co_return;
  }

  json::array platforms;
  for (const auto& p : options_.Platforms) platforms.push_back(json::string(p));
  json::object properties{
      {"platform", json::object{{"type", "string"},
                                {"title", "Platform"},
                                {"description", "Where the work should happen"},
                                {"enum", std::move(platforms)}}},
      {"note", json::object{{"type", "string"}, {"description", "Anything else to pass on"}}}};
  json::object question{
      {"jsonrpc", "2.0"},
      {"id", *question_id},
      {"method", "elicitation/create"},
      {"params",
       json::object{{"message", *message},
                    {"requestedSchema", json::object{{"type", "object"},
                                                     {"properties", std::move(properties)},
                                                     {"required", json::array{"platform"}}}}}}};

  StartEventStream(c, session);
  if (co_await c.Write(Event(question))) {
    // The client is gone, so the question is taken back and whatever was collected is dropped.
    sessions_.Collect(session, *question_id);
    co_return;
  }
  // The outcome of the sleep is ignored, since an answer and a departed client both cut it short.
  // Collecting the reply and then checking the request's context tells the cases apart.
  co_await common::runtime::SleepFor(waiting, options_.ElicitationTimeout);
  auto reply = sessions_.Collect(session, *question_id);
  if (!reply) {
    // This has to test the request's own context: limited also ends on a timeout, which must still
    // be reported to a client that is there.
    if (c.Context().Err()) co_return;  // the client left
    logger_.Warn("Question not answered", {logger::String("session_id", session)});
    // The stream has already started with status 200, so the timeout can only be reported as
    // another event carrying the id of the tools/call.
    co_await c.Write(Event(Failure(
        id, {kInternalError, fmt::format("no answer to elicitation/create within {}",
                                         common::FormatDuration(options_.ElicitationTimeout))})));
    co_return;
  }
  co_await c.Write(Event(Success(id, AnswerResult(*reply))));
}

}  // namespace quorvex::devstack
