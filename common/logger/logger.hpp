// The structured logger of the process.
//
// One `Logger` is built at start from the logging settings and handed to every component, which
// derives child loggers with more fields (`With`, `Named`, ...). A `Logger` is a cheap value: the
// outputs, the encoder and the process-wide level are shared by every logger derived from it.
//
// Entries carry "ts", "level", "logger", "caller", "msg", "stacktrace" and their own fields.
// With the development switch the console encoding is used (tab-separated head, coloured level,
// fields as one JSON object), otherwise one JSON object per line. Stack traces come with error
// entries and above only, in both modes: capturing and symbolising one per warning made a
// warning cost kilobytes of log and milliseconds of CPU.
//
// The configured outputs are written by a thread of their own through a bounded queue
// (`AsyncSink`): logging never waits for a slow output; when the queue is full entries are
// dropped and the number dropped is logged once the output has caught up.
//
// The hot path is kept cheap: an entry below the level costs one atomic load, fields given to
// `With` and friends are encoded once when the child logger is made, and each entry is encoded
// into a buffer reused by the calling thread.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/context/context.hpp"
#include "common/errors/error.hpp"
#include "common/utils/duration.hpp"
#include "common/utils/time.hpp"

namespace quorvex::common::logger {

enum class Level : int {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5
};

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level level);
// Case-insensitive; the empty text is info. nullopt for unknown names.
std::optional<Level> ParseLevel(std::string_view name);

// One typed key/value of an entry. A field with an empty key is left out of the entry (that is
// what `Err` gives for the empty error).
struct Field {
  using Value = std::variant<std::string, std::int64_t, double, bool, Nanos, SystemTime,
                             boost::json::value, std::vector<std::string>>;
  std::string key;
  Value value;
};

Field String(std::string_view key, std::string_view value);
Field Int(std::string_view key, std::int64_t value);
Field Float(std::string_view key, double value);
Field Bool(std::string_view key, bool value);
Field Duration(std::string_view key, Nanos value);
Field Time(std::string_view key, SystemTime value);
Field Strings(std::string_view key, std::vector<std::string> value);
// Any JSON value.
Field Any(std::string_view key, boost::json::value value);
// Text that comes from outside (a request's path, user agent, query, ...): at most `max` bytes
// of it, cut before a UTF-8 sequence, followed by "...[<n> bytes]" with the full length when
// cut. Whatever a client sends must not turn into a log line of the same size.
inline constexpr std::size_t kMaxLoggedValueBytes = 256;
Field BoundedString(std::string_view key, std::string_view value,
                    std::size_t max = kMaxLoggedValueBytes);
// The error's text under "error"; nothing for the empty error.
Field Err(const common::Error& err);
// The error's text under `key`; nothing for the empty error.
Field NamedErr(std::string_view key, const common::Error& err);

// What an entry is made of, as hooks and samplers see it.
struct Entry {
  Level level;
  SystemTime time;
  std::string logger_name;
  std::string caller;
  std::string message;
};

// Construction-time sampling.
struct SamplingConfig {
  int Initial = 0;
  int Thereafter = 0;
  // Called for every entry that the sampler drops (and for no other), with an empty field list.
  std::function<void(const Entry&, const std::vector<Field>&)> Hook;
};

// Run-time sampling of a derived logger. With `LogSampledOut` every dropped entry is replaced
// by a short notice entry; without it dropped entries leave no trace, which is what bounds the
// log of an entry written per request of a flood.
struct SamplerConfig {
  bool Enabled = false;
  int Initial = 0;
  int Thereafter = 0;
  Nanos Tick{0};
  std::string MinLevel;
  bool LogSampledOut = false;
};

struct Config {
  std::string Level;
  std::vector<std::string> Output;       // "stdout", "stderr" or file paths; empty: stdout
  std::vector<std::string> ErrorOutput;  // where the logger's own errors go; empty: stderr
  std::map<std::string, boost::json::value> InitialFields;
  std::optional<SamplingConfig> Sampling;
  std::string Environment;
  std::string Format;  // kept; the encoding follows the development switch
};

// Where encoded entries go. Tests install their own to read what was logged.
class Sink {
 public:
  virtual ~Sink() = default;
  // One whole encoded entry, ending in a line feed.
  virtual void Write(std::string_view entry) = 0;
  virtual common::Error Sync() { return {}; }
};

// Where entry times come from; tests hand in their own to control time and sampling intervals.
using Clock = std::function<SystemTime()>;

namespace detail {
struct Core;
}

class Logger {
 public:
  using Loc = std::source_location;

  // Builds a logger from the settings; `isDebug` is the development switch. Fails, changing
  // nothing, on an unknown level name or an output that cannot be opened.
  static Result<Logger> New(const Config& config, bool isDebug);
  // Same, writing to `sink` instead of the configured outputs (a null sink discards), with
  // entry times from `clock` (the system clock when empty).
  static Result<Logger> NewWithSink(const Config& config, bool isDebug, std::shared_ptr<Sink> sink,
                                    Clock clock = {});
  // A logger that discards everything.
  static Logger Nop();

  void Debug(std::string_view msg, std::initializer_list<Field> fields = {},
             Loc loc = Loc::current()) const;
  void Info(std::string_view msg, std::initializer_list<Field> fields = {},
            Loc loc = Loc::current()) const;
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {},
            Loc loc = Loc::current()) const;
  void Error(std::string_view msg, std::initializer_list<Field> fields = {},
             Loc loc = Loc::current()) const;
  // Writes the entry, then ends the process with exit status 1.
  [[noreturn]] void Fatal(std::string_view msg, std::initializer_list<Field> fields = {},
                          Loc loc = Loc::current()) const;
  // Fatal entries with the extra field "level" = "critical", "alert", "emergency".
  [[noreturn]] void Critical(std::string_view msg, std::initializer_list<Field> fields = {},
                             Loc loc = Loc::current()) const;
  [[noreturn]] void Alert(std::string_view msg, std::initializer_list<Field> fields = {},
                          Loc loc = Loc::current()) const;
  [[noreturn]] void Emergency(std::string_view msg, std::initializer_list<Field> fields = {},
                              Loc loc = Loc::current()) const;

  void DebugCtx(const Context& ctx, std::string_view msg, std::initializer_list<Field> fields = {},
                Loc loc = Loc::current()) const;
  void InfoCtx(const Context& ctx, std::string_view msg, std::initializer_list<Field> fields = {},
               Loc loc = Loc::current()) const;
  void WarnCtx(const Context& ctx, std::string_view msg, std::initializer_list<Field> fields = {},
               Loc loc = Loc::current()) const;
  void ErrorCtx(const Context& ctx, std::string_view msg, std::initializer_list<Field> fields = {},
                Loc loc = Loc::current()) const;
  [[noreturn]] void FatalCtx(const Context& ctx, std::string_view msg,
                             std::initializer_list<Field> fields = {},
                             Loc loc = Loc::current()) const;
  [[noreturn]] void CriticalCtx(const Context& ctx, std::string_view msg,
                                std::initializer_list<Field> fields = {},
                                Loc loc = Loc::current()) const;
  [[noreturn]] void AlertCtx(const Context& ctx, std::string_view msg,
                             std::initializer_list<Field> fields = {},
                             Loc loc = Loc::current()) const;
  [[noreturn]] void EmergencyCtx(const Context& ctx, std::string_view msg,
                                 std::initializer_list<Field> fields = {},
                                 Loc loc = Loc::current()) const;

  // Logs at `level` with a field list built at run time. A fatal entry ends the process like
  // `Fatal`; a panic entry (a dpanic entry in development mode) throws std::logic_error after it
  // is written.
  void Write(Level level, std::string_view msg, const std::vector<Field>& fields,
             Loc loc = Loc::current()) const;
  // True when an entry at `level` would be written (the process-wide level allows it).
  bool Enabled(Level level) const;

  Logger With(std::initializer_list<Field> fields) const;
  Logger With(const std::vector<Field>& fields) const;
  Logger Named(std::string_view name) const;
  Logger WithError(const common::Error& err) const;
  Logger WithRequest(std::string_view request_id, std::string_view method,
                     std::string_view path) const;
  Logger WithUser(std::string_view user_id, std::string_view user_name) const;
  // Adds "trace_id" and "span_id" when the context carries a valid span.
  Logger WithContext(const Context& ctx) const;

  Logger WithSampling(int initial, int thereafter, Nanos tick) const;
  Logger WithHighVolumeSampling() const;
  Logger WithCustomSampling(const SamplerConfig& config) const;

  // Changes the process-wide level; only "debug", "info", "warn", "error" (any case). Safe while
  // other threads log through, copy or call `SetLevel` on the same logger.
  common::Error SetLevel(std::string_view level);
  // The process-wide level's name.
  std::string GetLevel() const;

  // Adapter for a driver's tracer: level 2 error, 3 warn, 4 info, anything else debug.
  void Log(const Context& ctx, int level, std::string_view msg,
           const std::map<std::string, boost::json::value>& data, Loc loc = Loc::current()) const;

  common::Error Sync() const;
  // The settings this logger was built from (with the level name of the last `SetLevel` on it).
  // A copy: `SetLevel` may replace them at any time.
  Config GetConfig() const;

 private:
  // Everything an entry carries besides the logger's own state.
  struct Call {
    Level level;
    std::string_view msg;
    std::initializer_list<Field> fields;
    const std::vector<Field>* more = nullptr;  // fields built at run time
    const Context* ctx = nullptr;              // adds the trace fields of its span
    const Loc& loc;
    const void* return_address;  // where the stack trace starts
  };
  void Emit(const Call& call) const;
  [[noreturn]] void EmitFatal(const Call& call, std::string_view severity) const;
  template <class Fields>
  Logger WithFields(const Fields& fields) const;

  // The settings, replaced whole by `SetLevel` while other threads copy the logger or read them:
  // a plain pointer would be released under a concurrent reader.
  class ConfigCell {
   public:
    ConfigCell() = default;
    explicit ConfigCell(std::shared_ptr<const Config> config) : config_(std::move(config)) {}
    ConfigCell(const ConfigCell& other) : config_(other.config_.load()) {}
    ConfigCell& operator=(const ConfigCell& other) {
      config_.store(other.config_.load());
      return *this;
    }
    std::shared_ptr<const Config> Load() const { return config_.load(); }
    void Store(std::shared_ptr<const Config> config) { config_.store(std::move(config)); }

   private:
    std::atomic<std::shared_ptr<const Config>> config_;
  };

  std::shared_ptr<const detail::Core> core_;  // null: discards everything
  ConfigCell config_;
};

}  // namespace quorvex::common::logger
