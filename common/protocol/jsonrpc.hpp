// JSON-RPC 2.0 messages of the MCP side.
//
// Every POSTed message is read as a `Request`, so a client's reply to a server-initiated request
// (a `result` instead of a `method`) arrives in the same record. Members holding "any JSON value"
// are generic maps: their objects are kept sorted by key.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/errors/error.hpp"

namespace quorvex::common::protocol {

struct Request {
  std::string JSONRPC;                   // "jsonrpc", left out when empty
  std::optional<boost::json::value> ID;  // "id", left out when absent (JSON null reads as absent)
  std::string Method;                    // "method", left out when empty
  std::optional<boost::json::value> Params;  // "params", left out when absent
  boost::json::object Meta;                  // "_meta", left out when empty
  std::optional<boost::json::value> Result;  // "result", left out when absent
  // "error", left out when absent: a client's answer to a server's request may be an error.
  std::optional<boost::json::value> Error;

  const std::string& JsonRPC() const { return JSONRPC; }
};

struct ErrorData {
  std::int64_t Code = 0;                   // "code"
  std::string Message;                     // "message"
  std::optional<boost::json::value> Data;  // "data", left out when absent
};

// No "isError" member: the official MCP SDKs read JSON-RPC answers strictly and refuse any
// member beyond "jsonrpc", "id", "result" and "error", so an error answer carrying one reaches
// their applications as a parse failure without its code. (A tool's failure is reported by the
// tool result's own "isError", inside "result".)
struct Response {
  std::string JSONRPC;                       // "jsonrpc", always written
  std::optional<boost::json::value> ID;      // "id", always written (null when absent)
  std::optional<boost::json::value> Result;  // "result", left out when absent
  std::optional<ErrorData> Error;            // "error", left out when absent
  std::optional<boost::json::object> Meta;   // "_meta", left out when absent
  // The JSON text of "result", written in place of `Result` when not empty: a large list answer
  // is assembled from pieces encoded once, instead of being built and encoded on every request.
  std::string RawResult;

  const std::string& JsonRPC() const { return JSONRPC; }
};

// What the dispatcher answers: a response, or a request sent to the client (elicitation).
using Message = std::variant<Response, Request>;

boost::json::value ToJson(const Request& r);
// The text of `ToJson(r)`, written without building the value (a forwarded call's params are not
// copied on the way).
std::string Marshal(const Request& r);
boost::json::value ToJson(const ErrorData& e);
boost::json::value ToJson(const Response& r);
boost::json::value ToJson(const Message& m);

// The answer as sent: compact JSON text followed by one line feed (`RawResult` spliced in).
std::string Encode(const Message& m);
// The same, taking over a `RawResult` as the answer's buffer instead of copying it.
std::string Encode(Message&& m);

// Reads one message; a batch (array), a non-object or a member of the wrong type is an error.
Result<Request> ParseRequest(std::string_view text);
Result<Response> ParseResponse(std::string_view text);
Result<Request> RequestFromJson(const boost::json::value& v);
Result<Response> ResponseFromJson(const boost::json::value& v);

// A success answer: "jsonrpc" "2.0", the id and the result.
Response ResultResponse(std::optional<boost::json::value> id, boost::json::value result);
// The same with the result's JSON text written as it is (`Response::RawResult`).
Response RawResultResponse(std::optional<boost::json::value> id, std::string result);
// An error answer: "jsonrpc" "2.0", the id and {code, message, data}.
Response ErrorResponse(std::optional<boost::json::value> id, std::int64_t code, std::string message,
                       std::optional<boost::json::value> data = std::nullopt);

// The largest integer every JSON peer reads exactly (2^53 - 1): JavaScript numbers are doubles,
// and MCP servers built on the TypeScript SDK refuse a message whose id lies beyond it.
inline constexpr std::int64_t kMaxExactJSONInteger = (std::int64_t{1} << 53) - 1;

// The id of a request the proxy itself sends upstream: unique within the process, growing, and
// within 1..kMaxExactJSONInteger. It starts from the current time in microseconds, so ids of
// one process do not repeat those of its previous run.
std::int64_t NewID();

}  // namespace quorvex::common::protocol
