#include "common/logger/logger.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/context/trace.hpp"
#include "common/json/json.hpp"

namespace quorvex::common::logger {

namespace {
std::atomic<int> g_level{static_cast<int>(Level::Info)};

class FileSink : public Sink {
 public:
  explicit FileSink(std::FILE* f, bool owned) : f_(f), owned_(owned) {}
  ~FileSink() override {
    if (owned_) std::fclose(f_);
  }
  void Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    std::fwrite(entry.data(), 1, entry.size(), f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
  bool owned_;
};

class NopSink : public Sink {
 public:
  void Write(std::string_view) override {}
};

std::string Hex(const std::uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 0xF];
  }
  return s;
}

boost::json::value FieldJson(const Field::Value& v) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nanos>) {
          return boost::json::value(FormatDuration(x));
        } else if constexpr (std::is_same_v<T, SystemTime>) {
          return boost::json::value(FormatISO8601Millis(x));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          boost::json::array a;
          for (const auto& s : x) a.emplace_back(s);
          return a;
        } else {
          return boost::json::value(x);
        }
      },
      v);
}

std::string Caller(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  auto slash = file.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    auto prev = file.rfind('/', slash - 1);
    file.remove_prefix(prev == std::string_view::npos ? 0 : prev + 1);
  }
  return fmt::format("{}:{}", file, loc.line());
}

}  // namespace

namespace detail {
struct Core {
  std::shared_ptr<Sink> sink;
  bool development = false;
  std::string name;
  std::vector<Field> fields;
};
}  // namespace detail

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "info";
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty() || lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "dpanic") return Level::DPanic;
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  return std::nullopt;
}

Field String(std::string_view k, std::string_view v) { return {std::string(k), std::string(v)}; }
Field Int(std::string_view k, std::int64_t v) { return {std::string(k), v}; }
Field Float(std::string_view k, double v) { return {std::string(k), v}; }
Field Bool(std::string_view k, bool v) { return {std::string(k), v}; }
Field Duration(std::string_view k, Nanos v) { return {std::string(k), v}; }
Field Time(std::string_view k, SystemTime v) { return {std::string(k), v}; }
Field Strings(std::string_view k, std::vector<std::string> v) { return {std::string(k), std::move(v)}; }
Field Any(std::string_view k, boost::json::value v) { return {std::string(k), std::move(v)}; }
Field Err(const common::Error& err) { return NamedErr("error", err); }
Field NamedErr(std::string_view k, const common::Error& err) {
  return {std::string(k), err ? err.Message() : std::string("<nil>")};
}

Result<Logger> Logger::New(const Config& config, bool isDebug) {
  std::shared_ptr<Sink> sink;
  std::string out = config.Output.empty() ? "stdout" : config.Output.front();
  if (out == "stdout") {
    sink = std::make_shared<FileSink>(stdout, false);
  } else if (out == "stderr") {
    sink = std::make_shared<FileSink>(stderr, false);
  } else {
    std::FILE* f = std::fopen(out.c_str(), "a");
    if (!f) return common::Errorf("open sink \"{}\": cannot open file", out);
    sink = std::make_shared<FileSink>(f, true);
  }
  return NewWithSink(config, isDebug, std::move(sink));
}

Result<Logger> Logger::NewWithSink(const Config& config, bool isDebug,
                                   std::shared_ptr<Sink> sink) {
  auto level = ParseLevel(config.Level);
  if (!level) return common::Errorf("unrecognized level: \"{}\"", config.Level);
  g_level.store(static_cast<int>(*level));
  Logger l;
  l.core_ = std::make_shared<detail::Core>();
  l.core_->sink = std::move(sink);
  l.core_->development = isDebug;
  l.core_->fields.push_back(String("environment", config.Environment));
  for (const auto& [k, v] : config.InitialFields) {
    if (k == "environment") {
      l.core_->fields[0].value = FieldJson(Field::Value(v));
    } else {
      l.core_->fields.push_back(Any(k, v));
    }
  }
  l.config_ = config;
  return l;
}

Logger Logger::Nop() {
  Logger l;
  l.core_ = std::make_shared<detail::Core>();
  l.core_->sink = std::make_shared<NopSink>();
  return l;
}

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= g_level.load(std::memory_order_relaxed);
}

void Logger::Emit(Level level, std::string_view msg, std::initializer_list<Field> fields,
                  const std::vector<Field>* extra, const Loc& loc) const {
  if (!core_ || !Enabled(level)) return;
  boost::json::object obj;
  obj["ts"] = FormatISO8601Millis(std::chrono::system_clock::now());
  obj["level"] = LevelName(level);
  if (!core_->name.empty()) obj["logger"] = core_->name;
  obj["caller"] = Caller(loc);
  obj["msg"] = msg;
  boost::json::object own;
  auto put = [&](const Field& f) { own[f.key] = FieldJson(f.value); };
  for (const auto& f : core_->fields) put(f);
  for (const auto& f : fields) put(f);
  if (extra) {
    for (const auto& f : *extra) put(f);
  }
  std::string line;
  if (core_->development) {
    line = fmt::format("{}\t{}\t", obj["ts"].as_string().c_str(), LevelName(level));
    if (!core_->name.empty()) line += core_->name + "\t";
    line += fmt::format("{}\t{}", obj["caller"].as_string().c_str(), msg);
    if (!own.empty()) {
      line += '\t';
      line += json::Marshal(own);
    }
  } else {
    for (auto& m : own) obj[m.key()] = std::move(m.value());
    line = json::Marshal(obj);
  }
  line += '\n';
  core_->sink->Write(line);
}

void Logger::Debug(std::string_view m, std::initializer_list<Field> f, Loc l) const {
  Emit(Level::Debug, m, f, nullptr, l);
}
void Logger::Info(std::string_view m, std::initializer_list<Field> f, Loc l) const {
  Emit(Level::Info, m, f, nullptr, l);
}
void Logger::Warn(std::string_view m, std::initializer_list<Field> f, Loc l) const {
  Emit(Level::Warn, m, f, nullptr, l);
}
void Logger::Error(std::string_view m, std::initializer_list<Field> f, Loc l) const {
  Emit(Level::Error, m, f, nullptr, l);
}
void Logger::Fatal(std::string_view m, std::initializer_list<Field> f, Loc l) const {
  Emit(Level::Fatal, m, f, nullptr, l);
  (void)Sync();
  std::_Exit(1);
}
void Logger::Critical(std::string_view m, std::initializer_list<Field> f, Loc l) const {
  std::vector<Field> extra{String("level", "critical")};
  Emit(Level::Fatal, m, f, &extra, l);
  std::_Exit(1);
}
void Logger::Alert(std::string_view m, std::initializer_list<Field> f, Loc l) const {
  std::vector<Field> extra{String("level", "alert")};
  Emit(Level::Fatal, m, f, &extra, l);
  std::_Exit(1);
}
void Logger::Emergency(std::string_view m, std::initializer_list<Field> f, Loc l) const {
  std::vector<Field> extra{String("level", "emergency")};
  Emit(Level::Fatal, m, f, &extra, l);
  std::_Exit(1);
}
void Logger::DebugCtx(const Context& c, std::string_view m, std::initializer_list<Field> f,
                      Loc l) const {
  WithContext(c).Debug(m, f, l);
}
void Logger::InfoCtx(const Context& c, std::string_view m, std::initializer_list<Field> f,
                     Loc l) const {
  WithContext(c).Info(m, f, l);
}
void Logger::WarnCtx(const Context& c, std::string_view m, std::initializer_list<Field> f,
                     Loc l) const {
  WithContext(c).Warn(m, f, l);
}
void Logger::ErrorCtx(const Context& c, std::string_view m, std::initializer_list<Field> f,
                      Loc l) const {
  WithContext(c).Error(m, f, l);
}
void Logger::FatalCtx(const Context& c, std::string_view m, std::initializer_list<Field> f,
                      Loc l) const {
  WithContext(c).Fatal(m, f, l);
}
void Logger::CriticalCtx(const Context& c, std::string_view m, std::initializer_list<Field> f,
                         Loc l) const {
  WithContext(c).Critical(m, f, l);
}
void Logger::AlertCtx(const Context& c, std::string_view m, std::initializer_list<Field> f,
                      Loc l) const {
  WithContext(c).Alert(m, f, l);
}
void Logger::EmergencyCtx(const Context& c, std::string_view m, std::initializer_list<Field> f,
                          Loc l) const {
  WithContext(c).Emergency(m, f, l);
}

void Logger::Write(Level level, std::string_view msg, const std::vector<Field>& fields,
                   Loc loc) const {
  Emit(level, msg, {}, &fields, loc);
}

Logger Logger::With(std::initializer_list<Field> fields) const {
  return With(std::vector<Field>(fields));
}

Logger Logger::With(const std::vector<Field>& fields) const {
  Logger l = *this;
  if (!core_) return l;
  l.core_ = std::make_shared<detail::Core>(*core_);
  for (const auto& f : fields) l.core_->fields.push_back(f);
  return l;
}

Logger Logger::Named(std::string_view name) const {
  Logger l = *this;
  if (!core_) return l;
  l.core_ = std::make_shared<detail::Core>(*core_);
  l.core_->name = l.core_->name.empty() ? std::string(name) : l.core_->name + "." + std::string(name);
  return l;
}

Logger Logger::WithError(const common::Error& err) const {
  if (!err) return *this;
  return With({Err(err)});
}

Logger Logger::WithRequest(std::string_view id, std::string_view method,
                           std::string_view path) const {
  return With({String("request.id", id), String("request.method", method),
               String("request.path", path)});
}

Logger Logger::WithUser(std::string_view id, std::string_view name) const {
  return With({String("user.id", id), String("user.name", name)});
}

Logger Logger::WithContext(const Context& ctx) const {
  const auto* span = ctx.Value<ActiveSpanKey>();
  if (!span || !span->IsValid()) return *this;
  return With({String("trace_id", Hex(span->trace_id.data(), span->trace_id.size())),
               String("span_id", Hex(span->span_id.data(), span->span_id.size()))});
}

Logger Logger::WithSampling(int, int, Nanos) const { return *this; }
Logger Logger::WithHighVolumeSampling() const { return *this; }
Logger Logger::WithCustomSampling(const SamplerConfig&) const { return *this; }

common::Error Logger::SetLevel(std::string_view level) {
  std::string lower(level);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto parsed = ParseLevel(lower);
  if (lower.empty() || !parsed || static_cast<int>(*parsed) > static_cast<int>(Level::Error)) {
    return common::Errorf("invalid log level: {}. Must be one of: debug, info, warn, error", level);
  }
  g_level.store(static_cast<int>(*parsed));
  config_.Level = lower;
  return {};
}

std::string Logger::GetLevel() const {
  return std::string(LevelName(static_cast<Level>(g_level.load())));
}

void Logger::Log(const Context& ctx, int level, std::string_view msg,
                 const std::map<std::string, boost::json::value>& data, Loc loc) const {
  std::vector<Field> fields;
  for (const auto& [k, v] : data) fields.push_back(Any(k, v));
  Level lv = level == 2 ? Level::Error : level == 3 ? Level::Warn : level == 4 ? Level::Info
                                                                               : Level::Debug;
  WithContext(ctx).Write(lv, msg, fields, loc);
}

common::Error Logger::Sync() const {
  if (core_ && core_->sink) return core_->sink->Sync();
  return {};
}

}  // namespace quorvex::common::logger
