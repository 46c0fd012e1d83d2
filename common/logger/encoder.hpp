// Entry encodings: one JSON object per line, or the console form of development mode.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/context/trace.hpp"
#include "common/logger/logger.hpp"

namespace quorvex::common::logger {

// What an encoder needs of one entry; every text is borrowed for the duration of the call.
struct EntryView {
  Level level;
  SystemTime time;
  std::string_view name;
  std::string_view file;  // last directory and file name of the logging call
  unsigned line;
  std::string_view message;
  std::string_view stack;  // empty: no stack trace
};

// The last directory and the file name of a source path ("logger/logger.cpp").
std::string_view ShortFile(std::string_view path);

// Appends the ISO 8601 local time with milliseconds and numeric offset ("Z" for UTC).
void AppendTime(SystemTime t, std::string& out);

// Appends `"key":value` for the field; false, appending nothing, for a field without a key.
bool AppendField(const Field& field, std::string& out);
// Appends `"trace_id":"<32 hex>","span_id":"<16 hex>"`.
void AppendTraceFields(const SpanContext& span, std::string& out);

// An entry is written as its head (BeginEntry), then its fields, framed by OpenFields and
// CloseFields when there is at least one and separated by ",", then its tail (EndEntry), which
// ends with a line feed.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void BeginEntry(const EntryView& entry, std::string& out) const = 0;
  virtual void OpenFields(std::string& out) const = 0;
  virtual void CloseFields(std::string& out) const = 0;
  virtual void EndEntry(const EntryView& entry, std::string& out) const = 0;
};

// {"ts":..,"level":..,"logger":..,"caller":..,"msg":..,"stacktrace":..,<fields>}
std::unique_ptr<Encoder> NewJSONEncoder();
// time, coloured level, logger name, caller and message separated by tabs, the fields as one
// JSON object, then the stack trace on the following lines.
std::unique_ptr<Encoder> NewConsoleEncoder();

// Writes the fields of one entry in the encoder's framing.
class FieldWriter {
 public:
  FieldWriter(const Encoder& encoder, std::string& out) : encoder_(encoder), out_(out) {}
  // Members already encoded by `AppendField` and joined with ",".
  void AddEncoded(std::string_view members) {
    if (members.empty()) return;
    Separate();
    out_ += members;
  }
  void Add(const Field& field) {
    if (field.key.empty()) return;
    Separate();
    AppendField(field, out_);
  }
  void AddTrace(const SpanContext& span) {
    Separate();
    AppendTraceFields(span, out_);
  }
  void Close() {
    if (!first_) encoder_.CloseFields(out_);
  }

 private:
  void Separate() {
    if (first_) {
      encoder_.OpenFields(out_);
      first_ = false;
    } else {
      out_ += ',';
    }
  }

  const Encoder& encoder_;
  std::string& out_;
  bool first_ = true;
};

}  // namespace quorvex::common::logger
