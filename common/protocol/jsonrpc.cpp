/*
 * Converts JSON-RPC messages between JSON and the `Request` and `Response` records, and builds
 * answers and request ids. Reading goes from text through a parsed value to a record, with the
 * small member helpers checking types and the first failure returned as an error. Writing has two
 * routes: building a JSON value, or appending text directly for forwarded requests and for
 * responses that carry a ready-made result. The two routes have to agree on member names, order
 * and omission rules, so a change to one belongs in the other as well.
 */
#include "common/protocol/jsonrpc.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "common/json/decode.hpp"
#include "common/json/json.hpp"

namespace quorvex::common::protocol {
namespace {

// A missing member and an explicit null both come back as absent. The copy is sorted, not the
// caller's object.
std::optional<boost::json::value> AnyMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::nullopt;
  boost::json::value v = it->value();
  json::SortKeys(v);
  return v;
}

// Missing or null gives an empty string, so callers cannot tell these from "". Any other kind is
// an error that names the member and what was found.
Result<std::string> StringMember(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string()) {
    return Errorf("invalid JSON-RPC message: {} must be a string, got {}", key,
                  json::KindName(it->value()));
  }
  return std::string(it->value().get_string());
}

// Whether `d` is an integer within int64_t; casting any other double to it is undefined.
bool HoldsInt64(double d) {
  // The lower bound is included because -2^63 is itself an int64_t; the upper is excluded because
  // 2^63 is one too many. NaN fails the comparisons, infinities fail the bounds, and 1.5 fails the
  // truncation test.
  return d >= -0x1p63 && d < 0x1p63 && d == std::trunc(d);
}

// Two layers of result: the outer one fails when the member has the wrong type, the inner one is
// empty when it is missing or null.
Result<std::optional<boost::json::object>> ObjectMember(const boost::json::object& o,
                                                        std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::optional<boost::json::object>();
  if (!it->value().is_object()) {
    return Errorf("invalid JSON-RPC message: {} must be an object, got {}", key,
                  json::KindName(it->value()));
  }
  boost::json::value v = it->value();
  json::SortKeys(v);
  return std::optional<boost::json::object>(std::move(v.get_object()));
}

}  // namespace

// Keep the member order and the conditions in step with `Marshal`, which writes the same object as
// text.
boost::json::value ToJson(const Request& r) {
  boost::json::object o;
  if (!r.JSONRPC.empty()) o["jsonrpc"] = r.JSONRPC;
  if (r.ID) o["id"] = *r.ID;
  if (!r.Method.empty()) o["method"] = r.Method;
  if (r.Params) o["params"] = *r.Params;
  if (!r.Meta.empty()) o["_meta"] = r.Meta;
  if (r.Result) o["result"] = *r.Result;
  if (r.Error) o["error"] = *r.Error;
  return o;
}

std::string Marshal(const Request& r) {
  std::string out;
  out.reserve(r.Method.size() + 64);
  out += '{';
  auto member = [&](std::string_view key) {
    // Only the opening brace is there before the first member, so a longer text means a comma is
    // due. This works whichever members were skipped.
    if (out.size() > 1) out += ',';
    json::MarshalStringTo(key, out);
    out += ':';
  };
  auto text = [&](std::string_view key, const std::string& s) {
    if (s.empty()) return;
    member(key);
    json::MarshalStringTo(s, out);
  };
  auto value = [&](std::string_view key, const std::optional<boost::json::value>& v) {
    if (!v) return;
    member(key);
    json::MarshalTo(*v, out);
  };
  text("jsonrpc", r.JSONRPC);
  value("id", r.ID);
  text("method", r.Method);
  value("params", r.Params);
  if (!r.Meta.empty()) {
    member("_meta");
    json::MarshalTo(r.Meta, out);
  }
  value("result", r.Result);
  value("error", r.Error);
  out += '}';
  return out;
}

boost::json::value ToJson(const ErrorData& e) {
  boost::json::object o;
  o["code"] = e.Code;
  o["message"] = e.Message;
  if (e.Data) o["data"] = *e.Data;
  return o;
}

boost::json::value ToJson(const Response& r) {
  boost::json::object o;
  o["jsonrpc"] = r.JSONRPC;
  // A response keeps its "id" member even without an id, unlike a request, which drops it.
  o["id"] = r.ID ? *r.ID : boost::json::value(nullptr);
  if (!r.RawResult.empty()) {
    // The raw text wins over `Result` when both are set. Text that does not parse turns into a
    // null result here, whereas `Encode` splices it in without parsing.
    auto raw = json::Parse(r.RawResult);
    o["result"] = raw ? std::move(*raw) : boost::json::value(nullptr);
  } else if (r.Result) {
    o["result"] = *r.Result;
  }
  if (r.Error) o["error"] = ToJson(*r.Error);
  if (r.Meta) o["_meta"] = *r.Meta;
  return o;
}

boost::json::value ToJson(const Message& m) {
  return std::visit([](const auto& x) { return ToJson(x); }, m);
}

namespace {

// The members of a response written around a raw result, as ToJson orders them.
std::string RawResultPrefix(const Response& r) {
  // Always ends right after "result":, so the raw text must follow directly. For id 7 it gives
  // {"jsonrpc":"2.0","id":7,"result": and the suffix then closes the object.
  std::string out = "{\"jsonrpc\":";
  json::MarshalStringTo(r.JSONRPC, out);
  out += ",\"id\":";
  json::MarshalTo(r.ID ? *r.ID : boost::json::value(nullptr), out);
  out += ",\"result\":";
  return out;
}

// Completes what `RawResultPrefix` opened: optional members each bring their own leading comma,
// then come the closing brace and the line feed that ends an encoded answer.
void AppendRawResultSuffix(const Response& r, std::string& out) {
  if (r.Error) {
    out += ",\"error\":";
    json::MarshalTo(ToJson(*r.Error), out);
  }
  if (r.Meta) {
    out += ",\"_meta\":";
    json::MarshalTo(*r.Meta, out);
  }
  out += "}\n";
}

}  // namespace

std::string Encode(const Message& m) {
  const auto* r = std::get_if<Response>(&m);
  // Requests and responses without raw text take the ordinary route through a JSON value.
  if (!r || r->RawResult.empty()) return json::Encode(ToJson(m));
  std::string out = RawResultPrefix(*r);
  out += r->RawResult;
  AppendRawResultSuffix(*r, out);
  return out;
}

std::string Encode(Message&& m) {
  auto* r = std::get_if<Response>(&m);
  if (!r || r->RawResult.empty()) return json::Encode(ToJson(m));
  // The result's buffer becomes the answer's: a list of megabytes is not copied again.
  std::string out = std::move(r->RawResult);
  // The prefix is built after `RawResult` has been moved out, which works because it reads only
  // the version and the id. Inserting at the front shifts the text within the buffer, and may
  // reallocate if the capacity is too small.
  out.insert(0, RawResultPrefix(*r));
  AppendRawResultSuffix(*r, out);
  return out;
}

// Checks only the shape: the version text is not compared, and a message with neither method nor
// result is accepted. Id, params, result and error may be any JSON kind, and are passed on as they
// came.
Result<Request> RequestFromJson(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return NewError("invalid JSON-RPC request: expected an object");
  Request r;
  auto jsonrpc = StringMember(*o, "jsonrpc");
  if (!jsonrpc) return jsonrpc.error();
  r.JSONRPC = std::move(*jsonrpc);
  auto method = StringMember(*o, "method");
  if (!method) return method.error();
  r.Method = std::move(*method);
  auto meta = ObjectMember(*o, "_meta");
  if (!meta) return meta.error();
  if (*meta) r.Meta = std::move(**meta);
  r.ID = AnyMember(*o, "id");
  r.Params = AnyMember(*o, "params");
  r.Result = AnyMember(*o, "result");
  r.Error = AnyMember(*o, "error");
  return r;
}

Result<Request> ParseRequest(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  return RequestFromJson(*v);
}

Result<Response> ResponseFromJson(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return NewError("invalid JSON-RPC response: expected an object");
  Response r;
  auto jsonrpc = StringMember(*o, "jsonrpc");
  if (!jsonrpc) return jsonrpc.error();
  r.JSONRPC = std::move(*jsonrpc);
  r.ID = AnyMember(*o, "id");
  r.Result = AnyMember(*o, "result");
  auto meta = ObjectMember(*o, "_meta");
  if (!meta) return meta.error();
  // Unlike a request's `Meta`, this one stays optional, so an empty "_meta" object remains
  // distinct from a missing one and is written out again.
  r.Meta = std::move(*meta);
  // A null "error" counts as no error, which lets peers that send both "result" and "error": null
  // be read as successes.
  if (auto it = o->find("error"); it != o->end() && !it->value().is_null()) {
    const auto* eo = it->value().if_object();
    if (!eo) return NewError("invalid JSON-RPC response: error must be an object");
    ErrorData e;
    // A missing or null code leaves the default 0. A whole number written as a double is accepted,
    // so -32601.0 reads as -32601, while -32601.5 or a string is refused.
    if (auto c = eo->find("code"); c != eo->end() && !c->value().is_null()) {
      if (c->value().is_int64())
        e.Code = c->value().get_int64();
      else if (c->value().is_uint64())
        e.Code = static_cast<std::int64_t>(c->value().get_uint64());
      else if (c->value().is_double() && HoldsInt64(c->value().get_double()))
        e.Code = static_cast<std::int64_t>(c->value().get_double());
      else
        return NewError("invalid JSON-RPC response: error.code must be an integer");
    }
    auto msg = StringMember(*eo, "message");
    if (!msg) return msg.error();
    e.Message = std::move(*msg);
    e.Data = AnyMember(*eo, "data");
    r.Error = std::move(e);
  }
  return r;
}

Result<Response> ParseResponse(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  return ResponseFromJson(*v);
}

Response ResultResponse(std::optional<boost::json::value> id, boost::json::value result) {
  Response r;
  r.JSONRPC = "2.0";
  r.ID = std::move(id);
  r.Result = std::move(result);
  return r;
}

// The text is neither parsed nor checked here, so the caller must pass one complete JSON value. An
// empty string counts as no raw result, and the answer would then have no "result" member.
Response RawResultResponse(std::optional<boost::json::value> id, std::string result) {
  Response r;
  r.JSONRPC = "2.0";
  r.ID = std::move(id);
  r.RawResult = std::move(result);
  return r;
}

Response ErrorResponse(std::optional<boost::json::value> id, std::int64_t code, std::string message,
                       std::optional<boost::json::value> data) {
  Response r;
  r.JSONRPC = "2.0";
  r.ID = std::move(id);
  r.Error = ErrorData{code, std::move(message), std::move(data)};
  return r;
}

std::int64_t NewID() {
  // Microseconds since the epoch (about 1.8e15) stay far below 2^53 for centuries; the counter
  // keeps two ids of one process apart even within one microsecond or when the clock steps back.
  static std::atomic<std::int64_t> last{0};
  // The remainder keeps the clock value below the limit whatever the clock says.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() %
                           kMaxExactJSONInteger;
  // Relaxed ordering is enough because the counter guards no other data; uniqueness rests on the
  // atomic exchange alone.
  std::int64_t prev = last.load(std::memory_order_relaxed);
  std::int64_t next;
  // If another thread got in first, the failed exchange reloads `prev` and the id is worked out
  // again. With `prev` at 500 and the clock at 500 or 480, the next id is 501; with the clock at
  // 900 it is 900.
  do {
    next = std::max(now, prev + 1);
    // Past the limit, counting restarts at 1, so 0 is never handed out.
    if (next > kMaxExactJSONInteger) next = 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

}  // namespace quorvex::common::protocol
