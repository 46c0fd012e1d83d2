/*
 * Turns finished spans into JSON objects and writes them, indented, to a stream. An export call
 * builds the object for a span, renders it into a string and writes that string in one piece. A
 * mutex covers both the stream and the stopped flag, so concurrent exports do not mix their
 * output, and after shutdown further spans are dropped.
 */
#include "common/telemetry/console_exporter.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <iostream>
#include <mutex>

#include "common/utils/time.hpp"

namespace quorvex::common::telemetry {
namespace {

// Picks the conversion by the type the variant holds: a list of strings becomes a JSON array, and
// other types go to the matching JSON value directly.
boost::json::value ToJSON(const AttributeValue& v) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          boost::json::array a;
          for (const auto& s : x) a.emplace_back(s);
          return a;
        } else {
          return boost::json::value(x);
        }
      },
      v);
}

boost::json::array ToJSON(const Attributes& attrs) {
  boost::json::array out;
  // Boost.JSON reads a braced list of string-led pairs as an object, so an attribute becomes an
  // object with the members Key and Value.
  for (const auto& a : attrs) out.push_back({{"Key", a.Key}, {"Value", ToJSON(a.Value)}});
  return out;
}

std::string_view KindName(SpanKind k) {
  switch (k) {
    case SpanKind::Server:
      return "server";
    case SpanKind::Client:
      return "client";
    case SpanKind::Producer:
      return "producer";
    case SpanKind::Consumer:
      return "consumer";
    default:
      return "internal";
  }
}

std::string_view StatusName(StatusCode c) {
  switch (c) {
    case StatusCode::Ok:
      return "Ok";
    case StatusCode::Error:
      return "Error";
    default:
      return "Unset";
  }
}

// Appends `v` at the current position; the caller has already padded the line, and `depth` sets
// only the padding of later lines. For {"a":[1]} at depth 0, "a" gets two spaces, the 1 four, the
// closing bracket two and the closing brace none.
void Indent(const boost::json::value& v, std::string& out, int depth) {
  auto pad = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  // Empty objects and arrays fall through to the last branch and stay on one line.
  if (v.is_object() && !v.get_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& [k, x] : v.get_object()) {
      if (!first) out += ",\n";
      first = false;
      pad(depth + 1);
      // Serialized as a JSON string so that quotes and control characters in the key are escaped.
      out += boost::json::serialize(boost::json::string(k));
      out += ": ";
      Indent(x, out, depth + 1);
    }
    out += '\n';
    pad(depth);
    out += '}';
  } else if (v.is_array() && !v.get_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& x : v.get_array()) {
      if (!first) out += ",\n";
      first = false;
      pad(depth + 1);
      Indent(x, out, depth + 1);
    }
    out += '\n';
    pad(depth);
    out += ']';
  } else {
    out += boost::json::serialize(v);
  }
}

class ConsoleExporter : public SpanExporter {
 public:
  // The stream is not owned and must outlive the exporter.
  explicit ConsoleExporter(std::ostream* out) : out_(out ? out : &std::cout) {}

  Error Export(const Context&, const std::vector<SpanData>& spans) override {
    std::lock_guard lk(mu_);
    // Reports success, so an export after shutdown is not seen as a failure.
    if (stopped_) return Error();
    for (const auto& s : spans) {
      std::string text;
      Indent(SpanToJSON(s), text, 0);
      text += '\n';
      *out_ << text;
    }
    out_->flush();
    return Error();
  }

  Error Shutdown(const Context&) override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    return Error();
  }

 private:
  std::ostream* out_;
  std::mutex mu_;
  bool stopped_ = false;
};

}  // namespace

boost::json::object SpanToJSON(const SpanData& s) {
  boost::json::object o;
  // Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
  // printed members.
  o["Name"] = s.Name;
  o["SpanContext"] = {{"TraceID", HexID(s.Context.trace_id)},
                      {"SpanID", HexID(s.Context.span_id)},
                      {"TraceFlags", fmt::format("{:02x}", s.Context.trace_flags)},
                      {"TraceState", s.Context.trace_state}};
  // A child shares its parent's trace, so the trace ID comes from the span's own context.
  o["Parent"] = {{"TraceID", HexID(s.Context.trace_id)}, {"SpanID", HexID(s.ParentSpanID)}};
  o["SpanKind"] = KindName(s.Kind);
  o["StartTime"] = FormatRFC3339Nano(s.Start);
  o["EndTime"] = FormatRFC3339Nano(s.End);
  o["Attributes"] = ToJSON(s.Attrs);
  boost::json::array events;
  for (const auto& e : s.Events) {
    events.push_back(
        {{"Name", e.Name}, {"Time", FormatRFC3339Nano(e.Time)}, {"Attributes", ToJSON(e.Attrs)}});
  }
  o["Events"] = std::move(events);
  o["Status"] = {{"Code", StatusName(s.Status)}, {"Description", s.StatusMessage}};
  o["DroppedAttributes"] = s.DroppedAttributes;
  o["DroppedEvents"] = s.DroppedEvents;
  // A span without a resource still gets the member, as an empty array.
  o["Resource"] = s.Res ? ToJSON(s.Res->Attrs) : boost::json::array();
  o["InstrumentationScope"] = {{"Name", s.Scope ? s.Scope->Name : std::string()},
                               {"Version", s.Scope ? s.Scope->Version : std::string()}};
  return o;
}

std::shared_ptr<SpanExporter> NewConsoleExporter(std::ostream* out) {
  return std::make_shared<ConsoleExporter>(out);
}

}  // namespace quorvex::common::telemetry
