/*
 * Turns log calls into encoded entries and hands them to a shared sink. The public methods pack
 * message, fields, source location and return address into a Call; Emit then checks the level,
 * runs the samplers, encodes the stored and the given fields into a per-thread buffer and writes
 * the result. Child loggers are made by copying an immutable core and adding to the copy, so
 * logging reads a core without a lock. The level is one atomic for the whole process: building a
 * logger or calling SetLevel changes it for existing loggers too.
 */
#include "common/logger/logger.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "common/context/trace.hpp"
#include "common/logger/async_sink.hpp"
#include "common/logger/encoder.hpp"
#include "common/logger/output.hpp"
#include "common/logger/sampler.hpp"
#include "common/logger/stacktrace.hpp"

namespace quorvex::common::logger {

namespace {

// The one level of the process: every logger reads it, `New` and `SetLevel` store it.
std::atomic<int> g_level{static_cast<int>(Level::Info)};

constexpr std::string_view kSamplingNotice = "log sampling in effect, dropping similar messages";

// The encoding buffer of the calling thread, reused from entry to entry. A nested entry (a sink
// or hook that logs) gets a buffer of its own.
class EntryBuffer {
 public:
  // nested_ is read from the flag before the body sets it, so only the outermost buffer of a
  // thread claims and clears the shared string; an inner one leaves the half-built outer entry
  // untouched.
  EntryBuffer() : nested_(InUse()) {
    if (!nested_) {
      InUse() = true;
      Shared().clear();
    }
  }
  ~EntryBuffer() {
    if (nested_) return;
    InUse() = false;
    // clear() would keep the capacity, so one huge entry would hold its memory for the life of the
    // thread. Swapping with an empty string gives it back above 64 KiB.
    if (Shared().capacity() > kKeep) std::string().swap(Shared());
  }
  EntryBuffer(const EntryBuffer&) = delete;
  EntryBuffer& operator=(const EntryBuffer&) = delete;

  std::string& str() { return nested_ ? own_ : Shared(); }

 private:
  static constexpr size_t kKeep = 64 * 1024;
  static bool& InUse() {
    thread_local bool in_use = false;
    return in_use;
  }
  static std::string& Shared() {
    thread_local std::string buffer;
    return buffer;
  }

  const bool nested_;
  std::string own_;
};

// Stands in for a null sink, so that Emit can call the sink unchecked. Entries sent here are still
// sampled and encoded, unlike those of a Nop logger.
class DiscardSink final : public Sink {
 public:
  void Write(std::string_view) override {}
};

// Names nest with a dot: "api" and "db" give "api.db". When one side is empty the other is used
// alone.
std::string JoinName(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  if (name.empty()) return std::string(parent);
  std::string joined;
  joined.reserve(parent.size() + 1 + name.size());
  joined.append(parent).append(".").append(name);
  return joined;
}

// Appends to a list that may already hold members. Fields with an empty key are skipped before the
// comma is written, so they leave no stray one. Keys are not compared: a key given twice is
// written twice.
template <class Fields>
void AppendMembers(const Fields& fields, std::string& members) {
  for (const auto& f : fields) {
    if (f.key.empty()) continue;
    if (!members.empty()) members += ',';
    AppendField(f, members);
  }
}

const SpanContext* ValidSpan(const Context& ctx) {
  const auto* span = ctx.Value<ActiveSpanKey>();
  return span && span->IsValid() ? span : nullptr;
}

Level DriverLevel(int level) {
  switch (level) {
    case 2:
      return Level::Error;
    case 3:
      return Level::Warn;
    case 4:
      return Level::Info;
    default:
      return Level::Debug;
  }
}

// "environment", then the configured initial fields (one named "environment" replaces it).
std::string InitialMembers(const Config& config) {
  // The environment takes the front slot and keeps it when replaced: initial fields "app" and
  // "environment" give environment first, with the value from InitialFields, then app. The others
  // follow in the map's key order.
  std::vector<Field> initial{String("environment", config.Environment)};
  for (const auto& [key, value] : config.InitialFields) {
    if (key == "environment") {
      initial.front() = Any(key, value);
    } else {
      initial.push_back(Any(key, value));
    }
  }
  std::string members;
  AppendMembers(initial, members);
  return members;
}

// The entry the writer thread writes for entries lost to a full queue.
AsyncSink::Notice DropNotice(const Config& config, bool isDebug) {
  // The notice has an encoder of its own because New builds it before the logger's shared state
  // exists. The callback owns all it needs, so it can run on another thread.
  std::shared_ptr<const Encoder> encoder = isDebug ? NewConsoleEncoder() : NewJSONEncoder();
  return [encoder, members = InitialMembers(config)](std::uint64_t dropped) {
    std::string out;
    EntryView view{Level::Warn,
                   std::chrono::system_clock::now(),
                   {},
                   ShortFile(__FILE__),
                   static_cast<unsigned>(__LINE__),
                   "Log entries dropped, the output is too slow",
                   {}};
    encoder->BeginEntry(view, out);
    FieldWriter fields(*encoder, out);
    fields.AddEncoded(members);
    fields.Add(Int("dropped", static_cast<std::int64_t>(dropped)));
    fields.Close();
    encoder->EndEntry(view, out);
    return out;
  };
}

}  // namespace

namespace detail {

// What every logger built by one `New` shares.
struct Shared {
  std::shared_ptr<Sink> sink;
  std::unique_ptr<Encoder> encoder;
  // Decides whether a DPanic entry throws in Write.
  bool development = false;
  Level stack_level = Level::Error;
  Clock clock;
  std::unique_ptr<Sampler> sampler;  // construction-time sampling, may be null
  std::function<void(const Entry&, const std::vector<Field>&)> hook;
};

// One logger's own state; derived loggers copy it and add to it.
struct Core {
  std::shared_ptr<const Shared> shared;
  std::string name;
  std::string fields;  // pre-encoded members, joined with ","
  // Run-time samplers, the most recently added first; each drops on its own.
  struct RuntimeSampler {
    std::shared_ptr<Sampler> sampler;
    bool notice;  // SamplerConfig::LogSampledOut
  };
  std::vector<RuntimeSampler> samplers;
};

}  // namespace detail

using detail::Core;
using detail::Shared;

Field String(std::string_view k, std::string_view v) {
  return {std::string(k), std::string(v)};
}
Field Int(std::string_view k, std::int64_t v) {
  return {std::string(k), v};
}
Field Float(std::string_view k, double v) {
  return {std::string(k), v};
}
Field Bool(std::string_view k, bool v) {
  return {std::string(k), v};
}
Field Duration(std::string_view k, Nanos v) {
  return {std::string(k), v};
}
Field Time(std::string_view k, SystemTime v) {
  return {std::string(k), v};
}
Field Strings(std::string_view k, std::vector<std::string> v) {
  return {std::string(k), std::move(v)};
}
Field Any(std::string_view k, boost::json::value v) {
  return {std::string(k), std::move(v)};
}
Field BoundedString(std::string_view k, std::string_view v, std::size_t max) {
  if (v.size() <= max) return String(k, v);
  // v is longer than max here, so v[cut] is in range. Example with max 256 and 300 bytes, where
  // bytes 255 and 256 form one character: v[256] is a continuation byte, so cut drops to 255, the
  // character's first byte. The result is 255 bytes and "...[300 bytes]"; the suffix comes on top
  // of max.
  std::size_t cut = max;
  // Back to the start of a sequence: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  return {std::string(k), fmt::format("{}...[{} bytes]", v.substr(0, cut), v.size())};
}
Field Err(const common::Error& err) {
  return NamedErr("error", err);
}
Field NamedErr(std::string_view k, const common::Error& err) {
  if (!err) return {std::string(), std::string()};
  return {std::string(k), err.Message()};
}

Result<Logger> Logger::New(const Config& config, bool isDebug) {
  // Checked before any output is opened, because opening creates missing files and a wrong level
  // name should leave nothing behind.
  if (!ParseLevel(config.Level)) {
    return common::Errorf("unrecognized level: \"{}\"", config.Level);
  }
  auto outputs = OpenOutputs(config.Output, "stdout");
  if (!outputs) return outputs.error();
  auto error_outputs = OpenOutputs(config.ErrorOutput, "stderr");
  if (!error_outputs) return error_outputs.error();
  // The outputs are written by a thread of their own, never by whoever logs.
  auto sink = std::make_shared<AsyncSink>(
      std::make_shared<OutputSet>(std::move(*outputs), std::move(*error_outputs)),
      DropNotice(config, isDebug));
  return NewWithSink(config, isDebug, std::move(sink));
}

Result<Logger> Logger::NewWithSink(const Config& config, bool isDebug, std::shared_ptr<Sink> sink,
                                   Clock clock) {
  auto level = ParseLevel(config.Level);
  if (!level) return common::Errorf("unrecognized level: \"{}\"", config.Level);

  auto shared = std::make_shared<Shared>();
  shared->sink = sink ? std::move(sink) : std::make_shared<DiscardSink>();
  shared->encoder = isDebug ? NewConsoleEncoder() : NewJSONEncoder();
  shared->development = isDebug;
  // A trace costs a capture and its symbols; warnings are too frequent for that, and some are
  // written per request.
  shared->stack_level = Level::Error;
  shared->clock = std::move(clock);
  if (config.Sampling) {
    shared->sampler = std::make_unique<Sampler>(
        config.Sampling->Initial, config.Sampling->Thereafter, std::chrono::seconds(1));
    shared->hook = config.Sampling->Hook;
  }

  auto core = std::make_shared<Core>();
  core->shared = std::move(shared);
  core->fields = InitialMembers(config);

  Logger logger;
  logger.core_ = std::move(core);
  logger.config_.Store(std::make_shared<const Config>(config));
  // Stored last, after everything that can fail, so that a failed build leaves the process level
  // alone.
  g_level.store(static_cast<int>(*level));
  return logger;
}

// The null core makes Emit return at once and the deriving methods give back an equal logger.
// Fatal and its variants still end the process.
Logger Logger::Nop() {
  return Logger();
}

Config Logger::GetConfig() const {
  auto config = config_.Load();
  return config ? *config : Config{};
}

// Levels are ordered numbers: with the process at Warn (1), Info (0) fails and Error (2) passes. A
// relaxed load is enough because the level guards no other data. The core plays no part, so even a
// Nop logger can answer true.
bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

// The tests come before the costly work: level, run-time samplers, construction-time sampler, then
// stack capture and encoding. The first refusal ends the call, so an entry stopped by a run-time
// sampler neither reaches the later samplers nor the hook.
void Logger::Emit(const Call& call) const {
  if (!core_ || !Enabled(call.level)) return;
  const Core& core = *core_;
  const Shared& shared = *core.shared;
  // One reading serves both the entry's timestamp and the samplers, so sampling intervals agree
  // with the times in the log.
  const SystemTime now = shared.clock ? shared.clock() : std::chrono::system_clock::now();
  EntryView view{call.level,
                 now,
                 core.name,
                 ShortFile(call.loc.file_name()),
                 static_cast<unsigned>(call.loc.line()),
                 call.msg,
                 {}};

  for (const auto& [sampler, notify] : core.samplers) {
    if (sampler->Allow(call.level, call.msg, now)) continue;
    if (!notify) return;
    // The notice goes past every sampler, straight to the outputs.
    EntryBuffer buffer;
    std::string& out = buffer.str();
    // The notice keeps the level, time, logger name and caller of the dropped entry, but not the
    // fields of the call.
    EntryView notice = view;
    notice.message = kSamplingNotice;
    shared.encoder->BeginEntry(notice, out);
    FieldWriter fields(*shared.encoder, out);
    fields.AddEncoded(core.fields);
    fields.Add(String("sampled_message", call.msg));
    fields.Add(Int("initial_count", sampler->initial()));
    fields.Add(Int("thereafter", sampler->thereafter()));
    fields.Add(Duration("tick", sampler->tick()));
    fields.Close();
    shared.encoder->EndEntry(notice, out);
    shared.sink->Write(out);
    return;
  }
  if (shared.sampler && !shared.sampler->Allow(call.level, call.msg, now)) {
    if (shared.hook) {
      std::string caller(view.file);
      caller += ':';
      caller += std::to_string(view.line);
      shared.hook(Entry{call.level, now, core.name, std::move(caller), std::string(call.msg)}, {});
    }
    return;
  }

  std::string stack;
  // Error, DPanic, Panic and Fatal qualify, being numbered from stack_level up. This comes after
  // sampling, so dropped entries do not pay for a trace.
  if (call.level >= shared.stack_level) {
    stack = CaptureStack(call.return_address);
    view.stack = stack;
  }
  EntryBuffer buffer;
  std::string& out = buffer.str();
  shared.encoder->BeginEntry(view, out);
  FieldWriter fields(*shared.encoder, out);
  // Order within the entry: the logger's stored fields, the context's trace, the call's list, then
  // the list built at run time.
  fields.AddEncoded(core.fields);
  if (call.ctx) {
    if (const auto* span = ValidSpan(*call.ctx)) fields.AddTrace(*span);
  }
  for (const auto& f : call.fields) fields.Add(f);
  if (call.more) {
    for (const auto& f : *call.more) fields.Add(f);
  }
  fields.Close();
  shared.encoder->EndEntry(view, out);
  shared.sink->Write(out);
}

// Works on a copy of the run-time fields, since the caller's list is const and the severity is
// added at its end. The process ends even if the level or a sampler dropped the entry.
void Logger::EmitFatal(const Call& call, std::string_view severity) const {
  std::vector<Field> more;
  if (call.more) more = *call.more;
  if (!severity.empty()) more.push_back(String("level", severity));
  Call fatal = call;
  fatal.level = Level::Fatal;
  fatal.more = &more;
  // The sink may only queue the entry, so Sync has to follow before _Exit, which flushes nothing.
  Emit(fatal);
  (void)Sync();
  // Other threads keep running; leave at once without static destructors racing them.
  std::_Exit(1);
}

// Expands inside each public method and uses its msg, fields and loc by name. In a helper function
// __builtin_return_address(0) could give an address within the logger instead of the code that
// logged.
#define QUORVEX_LOG_CALL(level, ctx)                                   \
  Call {                                                               \
    level, msg, fields, nullptr, ctx, loc, __builtin_return_address(0) \
  }

void Logger::Debug(std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  Emit(QUORVEX_LOG_CALL(Level::Debug, nullptr));
}
void Logger::Info(std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  Emit(QUORVEX_LOG_CALL(Level::Info, nullptr));
}
void Logger::Warn(std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  Emit(QUORVEX_LOG_CALL(Level::Warn, nullptr));
}
void Logger::Error(std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  Emit(QUORVEX_LOG_CALL(Level::Error, nullptr));
}
void Logger::Fatal(std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  EmitFatal(QUORVEX_LOG_CALL(Level::Fatal, nullptr), {});
}
void Logger::Critical(std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  EmitFatal(QUORVEX_LOG_CALL(Level::Fatal, nullptr), "critical");
}
void Logger::Alert(std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  EmitFatal(QUORVEX_LOG_CALL(Level::Fatal, nullptr), "alert");
}
void Logger::Emergency(std::string_view msg, std::initializer_list<Field> fields, Loc loc) const {
  EmitFatal(QUORVEX_LOG_CALL(Level::Fatal, nullptr), "emergency");
}

void Logger::DebugCtx(const Context& ctx, std::string_view msg, std::initializer_list<Field> fields,
                      Loc loc) const {
  Emit(QUORVEX_LOG_CALL(Level::Debug, &ctx));
}
void Logger::InfoCtx(const Context& ctx, std::string_view msg, std::initializer_list<Field> fields,
                     Loc loc) const {
  Emit(QUORVEX_LOG_CALL(Level::Info, &ctx));
}
void Logger::WarnCtx(const Context& ctx, std::string_view msg, std::initializer_list<Field> fields,
                     Loc loc) const {
  Emit(QUORVEX_LOG_CALL(Level::Warn, &ctx));
}
void Logger::ErrorCtx(const Context& ctx, std::string_view msg, std::initializer_list<Field> fields,
                      Loc loc) const {
  Emit(QUORVEX_LOG_CALL(Level::Error, &ctx));
}
void Logger::FatalCtx(const Context& ctx, std::string_view msg, std::initializer_list<Field> fields,
                      Loc loc) const {
  EmitFatal(QUORVEX_LOG_CALL(Level::Fatal, &ctx), {});
}
void Logger::CriticalCtx(const Context& ctx, std::string_view msg,
                         std::initializer_list<Field> fields, Loc loc) const {
  EmitFatal(QUORVEX_LOG_CALL(Level::Fatal, &ctx), "critical");
}
void Logger::AlertCtx(const Context& ctx, std::string_view msg, std::initializer_list<Field> fields,
                      Loc loc) const {
  EmitFatal(QUORVEX_LOG_CALL(Level::Fatal, &ctx), "alert");
}
void Logger::EmergencyCtx(const Context& ctx, std::string_view msg,
                          std::initializer_list<Field> fields, Loc loc) const {
  EmitFatal(QUORVEX_LOG_CALL(Level::Fatal, &ctx), "emergency");
}

#undef QUORVEX_LOG_CALL

void Logger::Write(Level level, std::string_view msg, const std::vector<Field>& fields,
                   Loc loc) const {
  Call call{level, msg, {}, &fields, nullptr, loc, __builtin_return_address(0)};
  if (level == Level::Fatal) EmitFatal(call, {});
  Emit(call);
  bool development = core_ && core_->shared->development;
  // The throw does not depend on what Emit did: a panic entry that the level or a sampler dropped
  // still throws.
  if (level == Level::Panic || (level == Level::DPanic && development)) {
    throw std::logic_error(std::string(msg));
  }
}

void Logger::Log(const Context& ctx, int level, std::string_view msg,
                 const std::map<std::string, boost::json::value>& data, Loc loc) const {
  Level lv = DriverLevel(level);
  // Tested here as well as in Emit, to save copying the data map for an entry that would be
  // dropped.
  if (!Enabled(lv)) return;
  std::vector<Field> fields;
  fields.reserve(data.size());
  for (const auto& [key, value] : data) fields.push_back(Any(key, value));
  Emit(Call{lv, msg, {}, &fields, &ctx, loc, __builtin_return_address(0)});
}

template <class Fields>
Logger Logger::WithFields(const Fields& fields) const {
  if (!core_) return *this;
  std::string members;
  members.reserve(core_->fields.size() + 64 * std::size(fields));
  members = core_->fields;
  AppendMembers(fields, members);
  // A fresh core is built instead of changing the current one, which other loggers and threads may
  // be reading. Samplers are copied as pointers, so parent and child share them.
  auto core =
      std::make_shared<Core>(Core{core_->shared, core_->name, std::move(members), core_->samplers});
  // This copies the settings pointer too. A later SetLevel on the parent changes the level for the
  // child, but not the settings the child's GetConfig returns.
  Logger derived = *this;
  derived.core_ = std::move(core);
  return derived;
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  return WithFields(fields);
}

Logger Logger::With(const std::vector<Field>& fields) const {
  return WithFields(fields);
}

Logger Logger::Named(std::string_view name) const {
  if (!core_) return *this;
  auto core = std::make_shared<Core>(*core_);
  core->name = JoinName(core_->name, name);
  Logger derived = *this;
  derived.core_ = std::move(core);
  return derived;
}

Logger Logger::WithError(const common::Error& err) const {
  if (!err) return *this;
  return With({Err(err)});
}

Logger Logger::WithRequest(std::string_view request_id, std::string_view method,
                           std::string_view path) const {
  return With({String("request.id", request_id), String("request.method", method),
               String("request.path", path)});
}

Logger Logger::WithUser(std::string_view user_id, std::string_view user_name) const {
  return With({String("user.id", user_id), String("user.name", user_name)});
}

// Encodes the trace members once into the child, whereas the Ctx methods add them entry by entry.
Logger Logger::WithContext(const Context& ctx) const {
  const auto* span = ValidSpan(ctx);
  if (!core_ || !span) return *this;
  auto core = std::make_shared<Core>(*core_);
  if (!core->fields.empty()) core->fields += ',';
  AppendTraceFields(*span, core->fields);
  Logger derived = *this;
  derived.core_ = std::move(core);
  return derived;
}

// Turns notices on, so each entry dropped by this sampler still writes a shorter one.
Logger Logger::WithSampling(int initial, int thereafter, Nanos tick) const {
  return WithCustomSampling(SamplerConfig{.Enabled = true,
                                          .Initial = initial,
                                          .Thereafter = thereafter,
                                          .Tick = tick,
                                          .MinLevel = "info",
                                          .LogSampledOut = true});
}

Logger Logger::WithHighVolumeSampling() const {
  return WithSampling(1000, 100, std::chrono::seconds(1));
}

Logger Logger::WithCustomSampling(const SamplerConfig& config) const {
  if (!config.Enabled || !core_) return *this;
  auto core = std::make_shared<Core>(*core_);
  // The newest sampler goes in front and is asked first. The inherited ones still apply, so an
  // entry must pass them all.
  core->samplers.insert(core->samplers.begin(),
                        {std::make_shared<Sampler>(config.Initial, config.Thereafter, config.Tick),
                         config.LogSampledOut});
  Logger derived = *this;
  derived.core_ = std::move(core);
  return derived;
}

common::Error Logger::SetLevel(std::string_view level) {
  auto parsed = level.empty() ? std::nullopt : ParseLevel(level);
  // The empty text is refused here although ParseLevel takes it as info. Levels above Error are
  // refused too, so this call cannot silence error entries.
  if (!parsed || *parsed > Level::Error) {
    return common::Errorf("invalid log level: {}. Must be one of: debug, info, warn, error", level);
  }
  // Concurrent calls take turns, so that the level and the name kept in the settings agree.
  static std::mutex mu;
  std::lock_guard lock(mu);
  g_level.store(static_cast<int>(*parsed));
  // The settings are copied, edited and swapped in whole, so a reader holding the old pointer
  // keeps a consistent Config.
  auto config = std::make_shared<Config>(GetConfig());
  config->Level = std::string(LevelName(*parsed));
  config_.Store(std::move(config));
  return {};
}

// Reads the process level instead of the settings, so it also reflects changes made through other
// loggers.
std::string Logger::GetLevel() const {
  return std::string(LevelName(static_cast<Level>(g_level.load())));
}

common::Error Logger::Sync() const {
  if (!core_) return {};
  return core_->shared->sink->Sync();
}

}  // namespace quorvex::common::logger
