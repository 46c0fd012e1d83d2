/*
 * Turns log entries into text, either as JSON lines or as tab-separated console lines. Both
 * encoders append to the caller's string and keep no state, so the caller must keep the order:
 * head, fields, tail. The JSON head leaves its object open, the fields become further members of
 * it, and the tail closes it. Field values go through a visitor that hands most of the escaping
 * and number formatting to the project's JSON writer. Timestamps come from a per-thread cache
 * shared by both forms.
 */
#include "common/logger/encoder.hpp"

#include <charconv>
#include <climits>

#include "common/json/json.hpp"

namespace quorvex::common::logger {
namespace {

void AppendUnsigned(std::uint64_t v, std::string& out) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendCaller(const EntryView& e, std::string& out) {
  out += e.file;
  out += ':';
  AppendUnsigned(e.line, out);
}

void AppendHex(const std::uint8_t* bytes, size_t n, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xAF gives "af".
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
}

// Field values through the project JSON writer; scalars are wrapped in a json::value, which
// does not allocate for them.
struct ValueWriter {
  // AppendField selects the overload with std::visit, so a new alternative in the field's variant
  // needs one here to compile.
  std::string& out;
  void operator()(const std::string& v) const { json::MarshalStringTo(v, out); }
  void operator()(std::int64_t v) const { json::MarshalTo(boost::json::value(v), out); }
  // NaN and the infinities come out as null, as the JSON writer does for them.
  void operator()(double v) const { json::MarshalTo(boost::json::value(v), out); }
  void operator()(bool v) const { out += v ? "true" : "false"; }
  void operator()(Nanos v) const { json::MarshalStringTo(FormatDuration(v), out); }
  void operator()(SystemTime v) const {
    out += '"';
    AppendTime(v, out);
    out += '"';
  }
  void operator()(const boost::json::value& v) const { json::MarshalTo(v, out); }
  void operator()(const std::vector<std::string>& v) const {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      json::MarshalStringTo(v[i], out);
    }
    out += ']';
  }
};

class JSONEncoder final : public Encoder {
 public:
  void BeginEntry(const EntryView& e, std::string& out) const override {
    out += "{\"ts\":\"";
    AppendTime(e.time, out);
    out += "\",\"level\":\"";
    out += LevelName(e.level);
    out += '"';
    if (!e.name.empty()) {
      out += ",\"logger\":";
      json::MarshalStringTo(e.name, out);
    }
    out += ",\"caller\":";
    std::string caller;  // rare characters in a path still need escaping
    if (NeedsEscape(e.file)) {
      caller.append(e.file);
      caller += ':';
      AppendUnsigned(e.line, caller);
      json::MarshalStringTo(caller, out);
    } else {
      out += '"';
      AppendCaller(e, out);
      out += '"';
    }
    out += ",\"msg\":";
    json::MarshalStringTo(e.message, out);
    if (!e.stack.empty()) {
      out += ",\"stacktrace\":";
      json::MarshalStringTo(e.stack, out);
    }
  }
  // The head always ends with a member, so the first field needs a comma before it. An entry
  // without fields must not get this call, or a stray comma would stand before the closing brace.
  void OpenFields(std::string& out) const override { out += ','; }
  void CloseFields(std::string&) const override {}
  void EndEntry(const EntryView&, std::string& out) const override { out += "}\n"; }

 private:
  // Has to stay in step with the JSON writer's string escaping: a byte that is escaped there but
  // missing here would reach the output raw.
  static bool NeedsEscape(std::string_view s) {
    for (unsigned char c : s) {
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        return true;
      }
    }
    return false;
  }
};

class ConsoleEncoder final : public Encoder {
 public:
  void BeginEntry(const EntryView& e, std::string& out) const override {
    AppendTime(e.time, out);
    out += '\t';
    out += Colour(e.level);
    out += LevelName(e.level);
    // Resets the colour at once, so that only the level name is tinted.
    out += "\x1b[0m";
    if (!e.name.empty()) {
      out += '\t';
      out += e.name;
    }
    out += '\t';
    AppendCaller(e, out);
    out += '\t';
    out += e.message;
  }
  void OpenFields(std::string& out) const override { out += "\t{"; }
  void CloseFields(std::string& out) const override { out += '}'; }
  void EndEntry(const EntryView& e, std::string& out) const override {
    if (!e.stack.empty()) {
      out += '\n';
      out += e.stack;
    }
    out += '\n';
  }

 private:
  static std::string_view Colour(Level level) {
    switch (level) {
      case Level::Debug:
        return "\x1b[35m";  // magenta
      case Level::Info:
        return "\x1b[34m";  // blue
      case Level::Warn:
        return "\x1b[33m";  // yellow
      default:
        return "\x1b[31m";  // red
    }
  }
};

}  // namespace

std::string_view ShortFile(std::string_view path) {
  auto slash = path.rfind('/');
  // "/src/logger/a.cpp" gives "logger/a.cpp", while "logger/a.cpp" comes back whole. With the
  // slash at 0, slash - 1 would wrap to npos and the search below would find that same slash
  // again, turning "/a.cpp" into "a.cpp".
  if (slash == std::string_view::npos || slash == 0) return path;
  auto dir = path.rfind('/', slash - 1);
  return dir == std::string_view::npos ? path : path.substr(dir + 1);
}

void AppendTime(SystemTime t, std::string& out) {
  using namespace std::chrono;
  // Everything but the milliseconds stays the same within a second (zone offsets change on
  // whole seconds), so each thread formats a second once and patches the milliseconds in.
  struct Cache {
    // A value no real time reaches, so the first call on each thread formats.
    std::int64_t second = LLONG_MIN;
    std::string text;
    size_t millis_at = 0;
  };
  thread_local Cache cache;
  auto since = t.time_since_epoch();
  // floor rounds down even before 1970, which keeps the milliseconds within 0 to 999: -1 ms is
  // second -1 plus 999. Truncation would give -1 and a wrong digit.
  auto second = floor<seconds>(since);
  auto millis = duration_cast<milliseconds>(since - second).count();
  if (second.count() != cache.second) {
    cache.text = FormatISO8601Millis(SystemTime(duration_cast<SystemTime::duration>(second)));
    // Relies on the formatted text having three digits right after its first dot.
    cache.millis_at = cache.text.find('.') + 1;
    cache.second = second.count();
  }
  // Taken before the append, as `out` may already hold text. The cached copy keeps its old
  // milliseconds; only the output is patched, 47 becoming "047".
  size_t at = out.size() + cache.millis_at;
  out += cache.text;
  out[at] = static_cast<char>('0' + millis / 100);
  out[at + 1] = static_cast<char>('0' + millis / 10 % 10);
  out[at + 2] = static_cast<char>('0' + millis % 10);
}

bool AppendField(const Field& field, std::string& out) {
  if (field.key.empty()) return false;
  json::MarshalStringTo(field.key, out);
  out += ':';
  std::visit(ValueWriter{out}, field.value);
  return true;
}

void AppendTraceFields(const SpanContext& span, std::string& out) {
  out += "\"trace_id\":\"";
  AppendHex(span.trace_id.data(), span.trace_id.size(), out);
  out += "\",\"span_id\":\"";
  AppendHex(span.span_id.data(), span.span_id.size(), out);
  out += '"';
}

std::unique_ptr<Encoder> NewJSONEncoder() {
  return std::make_unique<JSONEncoder>();
}
std::unique_ptr<Encoder> NewConsoleEncoder() {
  return std::make_unique<ConsoleEncoder>();
}

}  // namespace quorvex::common::logger
