#include "common/logger/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "common/context/trace.hpp"
#include "common/json/json.hpp"
#include "support/test_env.hpp"

namespace quorvex::common::logger {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects whole entries as the logger hands them over.
class CaptureSink : public Sink {
 public:
  void Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    entries_.emplace_back(entry);
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

// A clock that only moves when told to.
class ManualClock {
 public:
  explicit ManualClock(SystemTime start) : now_(std::make_shared<std::atomic<SystemTime>>(start)) {}
  Clock AsClock() const {
    return [now = now_] { return now->load(); };
  }
  void Advance(Nanos d) {
    now_->store(now_->load() + std::chrono::duration_cast<SystemTime::duration>(d));
  }
  SystemTime Now() const { return now_->load(); }

 private:
  std::shared_ptr<std::atomic<SystemTime>> now_;
};

// 2023-11-14T22:13:20.123Z
const SystemTime kStart = SystemTime(1700000000s) + 123ms;

class TempDir {
 public:
  TempDir() : path_(quorvex::testing::MakeTempDir()) {}
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

boost::json::object ParseEntry(std::string_view entry) {
  EXPECT_TRUE(!entry.empty() && entry.back() == '\n') << entry;
  EXPECT_EQ(entry.find('\n'), entry.size() - 1) << "one line per entry: " << entry;
  auto parsed = json::Parse(entry);
  EXPECT_TRUE(parsed.ok()) << entry;
  if (!parsed.ok() || !parsed->is_object()) return {};
  return parsed->as_object();
}

std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  return keys;
}

std::string Text(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string("<missing>");
}

struct Captured {
  Logger logger;
  std::shared_ptr<CaptureSink> sink;
};

Captured NewCaptured(Config config, bool isDebug, Clock clock = {}) {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = Logger::NewWithSink(config, isDebug, sink, std::move(clock));
  EXPECT_TRUE(logger.ok()) << logger.error().Message();
  return {logger.ok() ? *logger : Logger::Nop(), sink};
}

Config DebugConfig() {
  Config config;
  config.Level = "debug";
  config.Environment = "test";
  return config;
}

TEST(LoggerJSON, WritesTheKeysInOrderWithTypedFields) {
  ManualClock clock(kStart);
  auto [logger, sink] = NewCaptured(DebugConfig(), false, clock.AsClock());
  boost::json::object any{{"k", 1}};
  int line = __LINE__ + 1;
  logger.Named("api").Named("users").Info(
      "Hello <world>", {String("s", "v"), Int("n", -42), Float("f", 1.5), Bool("b", true),
                        Duration("d", 250ms), Duration("long", 90s), Time("at", kStart),
                        Strings("list", {"a", "b"}), Any("obj", any), Err(NewError("boom"))});

  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0], HasSubstr(R"("msg":"Hello \u003cworld\u003e")"));
  auto e = ParseEntry(entries[0]);
  EXPECT_EQ(Keys(e),
            (std::vector<std::string>{"ts", "level", "logger", "caller", "msg", "environment", "s",
                                      "n", "f", "b", "d", "long", "at", "list", "obj", "error"}));
  EXPECT_EQ(Text(e, "ts"), FormatISO8601Millis(kStart));
  EXPECT_EQ(Text(e, "level"), "info");
  EXPECT_EQ(Text(e, "logger"), "api.users");
  EXPECT_EQ(Text(e, "caller"), "logger/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(Text(e, "msg"), "Hello <world>");
  EXPECT_EQ(Text(e, "environment"), "test");
  EXPECT_EQ(e["n"], -42);
  EXPECT_EQ(e["f"], 1.5);
  EXPECT_EQ(e["b"], true);
  EXPECT_EQ(Text(e, "d"), "250ms");
  EXPECT_EQ(Text(e, "long"), "1m30s");
  EXPECT_EQ(Text(e, "at"), FormatISO8601Millis(kStart));
  EXPECT_EQ(e["list"], (boost::json::array{"a", "b"}));
  EXPECT_EQ(e["obj"], any);
  EXPECT_EQ(Text(e, "error"), "boom");
}

TEST(LoggerJSON, TimeIsLocalWithMillisecondsAndOffset) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  struct Case {
    const char* tz;
    SystemTime t;
    const char* ts;
  } cases[] = {
      {"UTC0", kStart, "2023-11-14T22:13:20.123Z"},
      // Same second, other milliseconds: the per-second text must not leak the old ones.
      {"UTC0", kStart + 884ms, "2023-11-14T22:13:21.007Z"},
      {"UTC0", kStart - 116ms, "2023-11-14T22:13:20.007Z"},
      {"XYZ-01:30", kStart + 10s, "2023-11-14T23:43:30.123+0130"},
      {"ABC+05", kStart + 20s, "2023-11-14T17:13:40.123-0500"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    ManualClock clock(c.t);
    auto [logger, sink] = NewCaptured(DebugConfig(), false, clock.AsClock());
    logger.Info("tick");
    ASSERT_EQ(sink->Entries().size(), 1u);
    EXPECT_EQ(Text(ParseEntry(sink->Entries()[0]), "ts"), c.ts) << c.tz;
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LoggerConsole, TabSeparatedHeadColouredLevelAndFieldObject) {
  ManualClock clock(kStart);
  auto [logger, sink] = NewCaptured(DebugConfig(), true, clock.AsClock());
  int line = __LINE__ + 1;
  logger.Named("bus").Info("Starting proxy server",
                           {String("port", "8080"), Duration("d", 1500ms)});
  logger.Debug("no name, no fields");

  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 2u);
  std::vector<std::string> parts;
  std::string first = entries[0].substr(0, entries[0].size() - 1);
  ASSERT_EQ(entries[0].back(), '\n');
  for (size_t start = 0;;) {
    auto tab = first.find('\t', start);
    parts.push_back(first.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  ASSERT_EQ(parts.size(), 6u) << first;
  EXPECT_EQ(parts[0], FormatISO8601Millis(kStart));
  EXPECT_EQ(parts[1], "\x1b[34minfo\x1b[0m");
  EXPECT_EQ(parts[2], "bus");
  EXPECT_EQ(parts[3], "logger/logger_test.cpp:" + std::to_string(line));
  EXPECT_EQ(parts[4], "Starting proxy server");
  EXPECT_EQ(parts[5], R"({"environment":"test","port":"8080","d":"1.5s"})");

  // Without a name the element is left out; "environment" is still there.
  EXPECT_THAT(entries[1], ::testing::MatchesRegex(
                              "[^\t]+\t\x1b\\[35mdebug\x1b\\[0m\tlogger/logger_test.cpp:[0-9]+\t"
                              "no name, no fields\t\\{\"environment\":\"test\"\\}\n"));
}

TEST(LoggerLevels, ParseLevelIgnoresCase) {
  struct Case {
    const char* name;
    std::optional<Level> level;
  } cases[] = {
      {"WARN", Level::Warn},     {"Warn", Level::Warn},   {"", Level::Info},
      {"debug", Level::Debug},   {"ERROR", Level::Error}, {"dpanic", Level::DPanic},
      {"Panic", Level::Panic},   {"fatal", Level::Fatal}, {"verbose", std::nullopt},
      {"warning", std::nullopt}, {"info ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;
}

TEST(LoggerLevels, NewSetsTheProcessLevelAndUnknownNamesBuildNothing) {
  TempDir dir;
  Config config;
  config.Level = "Warn";
  config.Output = {dir.File("out.log")};
  auto logger = Logger::New(config, false);
  ASSERT_TRUE(logger.ok()) << logger.error().Message();
  EXPECT_EQ(logger->GetLevel(), "warn");
  EXPECT_EQ(logger->GetConfig().Level, "Warn");

  config.Level = "verbose";
  config.Output = {dir.File("never.log")};
  auto bad = Logger::New(config, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("verbose"));
  EXPECT_EQ(logger->GetLevel(), "warn");
  EXPECT_FALSE(std::filesystem::exists(dir.File("never.log")));

  config.Level = "";
  ASSERT_TRUE(Logger::New(config, false).ok());
  EXPECT_EQ(logger->GetLevel(), "info");
}

TEST(LoggerLevels, SetLevelAcceptsOnlyTheFourNames) {
  struct Case {
    const char* name;
    const char* level_after;  // nullptr: refused, the level stays "info"
  } cases[] = {
      {"DEBUG", "debug"},  {"Warn", "warn"},     {"error", "error"},
      {"info", "info"},    {"fatal", nullptr},   {"panic", nullptr},
      {"dpanic", nullptr}, {"warning", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    auto [logger, sink] = NewCaptured(Config{.Level = "info"}, false);
    auto err = logger.SetLevel(c.name);
    if (c.level_after) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(logger.GetLevel(), c.level_after);
      EXPECT_EQ(logger.GetConfig().Level, c.level_after);
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), std::string("invalid log level: ") + c.name +
                                   ". Must be one of: debug, info, warn, error");
      EXPECT_EQ(logger.GetLevel(), "info") << c.name;
      EXPECT_EQ(logger.GetConfig().Level, "info") << c.name;
    }
  }
}

TEST(LoggerLevels, EveryLoggerFollowsALaterSetLevel) {
  auto [root, sink] = NewCaptured(Config{.Level = "info"}, false);
  Logger child = root.Named("child").With({String("k", "v")});
  Logger other = root.WithHighVolumeSampling();

  child.Debug("hidden");
  EXPECT_FALSE(child.Enabled(Level::Debug));
  EXPECT_TRUE(sink->Entries().empty());

  ASSERT_FALSE(root.SetLevel("DEBUG"));
  EXPECT_EQ(child.GetLevel(), "debug");
  EXPECT_EQ(other.GetLevel(), "debug");
  child.Debug("shown");
  other.Debug("shown too");

  ASSERT_FALSE(child.SetLevel("error"));
  EXPECT_EQ(root.GetLevel(), "error");
  root.Warn("hidden again");

  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(Text(ParseEntry(entries[0]), "msg"), "shown");
  EXPECT_EQ(Text(ParseEntry(entries[1]), "msg"), "shown too");
}

// `logging/setLevel` calls of several clients reach one logger on several I/O threads at once,
// while those threads log through it and derive request loggers from it. The rounds are many: a
// logger that frees its settings under a reader shows it to the sanitizers only now and then.
TEST(LoggerLevels, ConcurrentSetLevelWhileLoggingAndDeriving) {
  auto [shared, sink] = NewCaptured(Config{.Level = "info"}, false);
  Logger& logger = shared;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  const char* names[] = {"debug", "info", "warn", "error"};
  std::atomic<bool> go{false};
  std::atomic<int> badNames{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        if (logger.SetLevel(names[(t + i) % 4])) ++badNames;
        Logger derived = logger.With({Int("round", i)});
        // Warnings carry no stack trace, which would make the rounds slow.
        derived.Warn("entry");
        const std::string level = logger.GetConfig().Level;
        if (level != "debug" && level != "info" && level != "warn" && level != "error") {
          ++badNames;
        }
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();

  EXPECT_EQ(badNames.load(), 0);
  EXPECT_FALSE(sink->Entries().empty());
  // The settings' name and the process-wide level agree once the calls are over.
  EXPECT_EQ(logger.GetConfig().Level, logger.GetLevel());
}

TEST(LoggerFields, EnvironmentComesFirstAndInitialFieldsCanReplaceIt) {
  struct Case {
    std::map<std::string, boost::json::value> initial;
    std::vector<std::string> keys;
    boost::json::value environment;
  } cases[] = {
      {{}, {"environment"}, "prod"},
      {{{"region", "eu"}, {"replicas", 3}}, {"environment", "region", "replicas"}, "prod"},
      {{{"region", "eu"}, {"environment", "staging"}}, {"environment", "region"}, "staging"},
  };
  for (const auto& c : cases) {
    auto [logger, sink] = NewCaptured(
        Config{.Level = "info", .InitialFields = c.initial, .Environment = "prod"}, false);
    logger.Info("x");
    ASSERT_EQ(sink->Entries().size(), 1u);
    auto e = ParseEntry(sink->Entries()[0]);
    auto keys = Keys(e);
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 4, keys.end()), c.keys);
    EXPECT_EQ(e["environment"], c.environment);
  }
}

TEST(LoggerFields, DerivedLoggersAddTheirFieldsAndLeaveTheParentAlone) {
  auto [root, sink] = NewCaptured(DebugConfig(), false);
  auto failure = NewError("connection refused");

  root.WithRequest("r-1", "POST", "/mcp").WithUser("u-1", "ann").Info("request");
  root.WithError(failure).Warn("failed");
  root.WithError(Error()).Info("no error");
  root.Info("explicit empty error", {Err(Error()), NamedErr("cause", Error())});
  root.Named("a").Named("b").With({Int("n", 1)}).Named("c").Info("named");
  root.Info("parent");

  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), 6u);
  auto request = ParseEntry(entries[0]);
  EXPECT_EQ(Keys(request),
            (std::vector<std::string>{"ts", "level", "caller", "msg", "environment", "request.id",
                                      "request.method", "request.path", "user.id", "user.name"}));
  EXPECT_EQ(Text(request, "request.path"), "/mcp");
  EXPECT_EQ(Text(request, "user.name"), "ann");
  EXPECT_EQ(Text(ParseEntry(entries[1]), "error"), "connection refused");
  EXPECT_FALSE(ParseEntry(entries[2]).contains("error"));
  auto empty = ParseEntry(entries[3]);
  EXPECT_FALSE(empty.contains("error"));
  EXPECT_FALSE(empty.contains("cause"));
  auto named = ParseEntry(entries[4]);
  EXPECT_EQ(Text(named, "logger"), "a.b.c");
  EXPECT_EQ(named["n"], 1);
  auto parent = ParseEntry(entries[5]);
  EXPECT_EQ(Keys(parent),
            (std::vector<std::string>{"ts", "level", "caller", "msg", "environment"}));
}

SpanContext Span(std::uint8_t trace_byte, std::uint8_t span_byte) {
  SpanContext span;
  for (size_t i = 0; i < span.trace_id.size(); ++i) {
    span.trace_id[i] = trace_byte ? static_cast<std::uint8_t>(trace_byte + i) : 0;
  }
  for (size_t i = 0; i < span.span_id.size(); ++i) {
    span.span_id[i] = span_byte ? static_cast<std::uint8_t>(span_byte + i) : 0;
  }
  return span;
}

TEST(LoggerContext, TraceFieldsOnlyForAValidSpan) {
  const std::string kTrace = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  const std::string kSpan = "0102030405060708";
  struct Case {
    const char* name;
    Context ctx;
    bool traced;
  } cases[] = {
      {"no span", Context::Background(), false},
      {"zero trace id", Context::Background().WithValue<ActiveSpanKey>(Span(0, 1)), false},
      {"zero span id", Context::Background().WithValue<ActiveSpanKey>(Span(0xa0, 0)), false},
      {"valid span", Context::Background().WithValue<ActiveSpanKey>(Span(0xa0, 1)), true},
  };
  for (const auto& c : cases) {
    auto [logger, sink] = NewCaptured(DebugConfig(), false);
    logger.WithContext(c.ctx).Info("derived", {String("k", "v")});
    logger.InfoCtx(c.ctx, "ctx", {String("k", "v")});
    auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), 2u) << c.name;
    for (const auto& entry : entries) {
      auto e = ParseEntry(entry);
      auto keys = Keys(e);
      std::vector<std::string> fields(keys.begin() + 4, keys.end());
      if (c.traced) {
        EXPECT_EQ(fields, (std::vector<std::string>{"environment", "trace_id", "span_id", "k"}))
            << c.name;
        EXPECT_EQ(Text(e, "trace_id"), kTrace);
        EXPECT_EQ(Text(e, "span_id"), kSpan);
      } else {
        EXPECT_EQ(fields, (std::vector<std::string>{"environment", "k"})) << c.name;
      }
    }
  }
}

TEST(LoggerContext, DriverLevelsMapOntoTheLoggerLevels) {
  struct Case {
    int driver_level;
    const char* level;
  } cases[] = {{2, "error"}, {3, "warn"}, {4, "info"}, {5, "debug"}, {6, "debug"}, {1, "debug"}};
  auto ctx = Context::Background().WithValue<ActiveSpanKey>(Span(0xa0, 1));
  for (const auto& c : cases) {
    auto [logger, sink] = NewCaptured(DebugConfig(), false);
    logger.Log(ctx, c.driver_level, "query", {{"sql", "SELECT 1"}, {"rows", 1}});
    ASSERT_EQ(sink->Entries().size(), 1u);
    auto e = ParseEntry(sink->Entries()[0]);
    EXPECT_EQ(Text(e, "level"), c.level) << c.driver_level;
    EXPECT_EQ(Text(e, "sql"), "SELECT 1");
    EXPECT_EQ(e["rows"], 1);
    EXPECT_TRUE(e.contains("trace_id"));
  }
}

// A frame of its own that the stack trace must start with.
[[gnu::noinline]] void LogFromHelper(const Logger& logger, Level level) {
  logger.Write(level, "from helper", {});
  asm volatile("" ::: "memory");  // keeps the call above from becoming a tail call
}

TEST(LoggerStack, FromErrorInEveryMode) {
  struct Case {
    bool development;
    Level level;
    bool stack;
  } cases[] = {
      {false, Level::Info, false}, {false, Level::Warn, false}, {false, Level::Error, true},
      {true, Level::Info, false},  {true, Level::Warn, false},  {true, Level::Error, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.development ? "development " : "production ") +
                 std::string(LevelName(c.level)));
    auto [logger, sink] = NewCaptured(DebugConfig(), c.development);
    LogFromHelper(logger, c.level);
    ASSERT_EQ(sink->Entries().size(), 1u);
    const std::string entry = sink->Entries()[0];
    std::string stack;
    if (c.development) {
      // The stack trace follows the head on lines of its own.
      auto nl = entry.find('\n');
      stack = entry.substr(nl + 1);
      if (!stack.empty()) stack.pop_back();
    } else {
      auto e = ParseEntry(entry);
      EXPECT_EQ(e.contains("stacktrace"), c.stack);
      stack = e.contains("stacktrace") ? Text(e, "stacktrace") : "";
      if (c.stack) {
        auto keys = Keys(e);
        EXPECT_EQ(keys[3], "msg");
        EXPECT_EQ(keys[4], "stacktrace");
      }
    }
    if (!c.stack) {
      EXPECT_EQ(stack, "");
      continue;
    }
    auto lines = SplitLines(stack);
    ASSERT_GE(lines.size(), 4u) << stack;
    // The logger's own frames are left out: the trace starts at the logging call.
    EXPECT_THAT(lines[0], HasSubstr("LogFromHelper")) << stack;
    EXPECT_THAT(lines[1], ::testing::StartsWith("\t"));
    EXPECT_THAT(lines[1], HasSubstr("logger/logger_test.cpp:")) << stack;
    EXPECT_THAT(lines[2], HasSubstr("FromErrorInEveryMode")) << stack;
    EXPECT_THAT(stack, Not(HasSubstr("quorvex::common::logger::Logger::"))) << stack;
  }
}

TEST(LoggerOutputs, EveryOutputReceivesEveryEntryAppended) {
  TempDir dir;
  std::ofstream(dir.File("a.log")) << "kept\n";
  Config config = DebugConfig();
  config.Output = {dir.File("a.log"), dir.File("b.log")};
  auto logger = Logger::New(config, false);
  ASSERT_TRUE(logger.ok()) << logger.error().Message();
  logger->Info("one");
  logger->Error("two");
  EXPECT_FALSE(logger->Sync());

  auto a = SplitLines(ReadFile(dir.File("a.log")));
  auto b = SplitLines(ReadFile(dir.File("b.log")));
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], "kept");
  EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.end()), b);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(Text(ParseEntry(b[0] + "\n"), "msg"), "one");
  EXPECT_EQ(Text(ParseEntry(b[1] + "\n"), "msg"), "two");
}

TEST(LoggerOutputs, StandardStreamsAreTheDefaults) {
  Config config = DebugConfig();
  ::testing::internal::CaptureStdout();
  {
    auto logger = Logger::New(config, false);
    ASSERT_TRUE(logger.ok());
    logger->Info("to stdout");
  }
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Text(ParseEntry(out), "msg"), "to stdout");

  // A failing output is reported on the error output, standard error by default.
  config.Output = {"/dev/full"};
  ::testing::internal::CaptureStderr();
  {
    auto logger = Logger::New(config, false);
    ASSERT_TRUE(logger.ok());
    logger->Info("lost");
  }
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::MatchesRegex("[0-9T:.+Z-]+ write error: write /dev/full: .+\n"));
}

TEST(LoggerOutputs, ErrorOutputReceivesWriteFailures) {
  TempDir dir;
  Config config = DebugConfig();
  config.Output = {"/dev/full", dir.File("good.log")};
  config.ErrorOutput = {dir.File("errors.log")};
  auto logger = Logger::New(config, false);
  ASSERT_TRUE(logger.ok()) << logger.error().Message();
  logger->Info("entry");
  (void)logger->Sync();  // the outputs are written by the logger's own thread

  auto errors = SplitLines(ReadFile(dir.File("errors.log")));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("write error: write /dev/full: No space left on device"));
  // The other output still got the entry.
  auto good = SplitLines(ReadFile(dir.File("good.log")));
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(Text(ParseEntry(good[0] + "\n"), "msg"), "entry");
}

TEST(LoggerOutputs, AnOutputThatCannotBeOpenedFailsNew) {
  TempDir dir;
  for (auto field : {&Config::Output, &Config::ErrorOutput}) {
    Config config = DebugConfig();
    config.*field = {dir.File("missing/dir/out.log")};
    auto logger = Logger::New(config, false);
    ASSERT_FALSE(logger.ok());
    EXPECT_THAT(logger.error().Message(), HasSubstr("missing/dir/out.log"));
  }
}

TEST(LoggerOutputs, ConcurrentEntriesStayWhole) {
  TempDir dir;
  Config config = DebugConfig();
  config.Output = {dir.File("out.log")};
  auto logger = Logger::New(config, false);
  ASSERT_TRUE(logger.ok());
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Logger own = logger->With({Int("thread", t)});
      for (int i = 0; i < 200; ++i) own.Info("entry", {Int("i", i), String("payload", payload)});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(logger->Sync());
  auto lines = SplitLines(ReadFile(dir.File("out.log")));
  ASSERT_EQ(lines.size(), 800u);
  std::map<std::int64_t, int> per_thread;
  for (const auto& line : lines) {
    auto e = ParseEntry(line + "\n");
    EXPECT_EQ(Text(e, "payload"), payload);
    per_thread[e["thread"].as_int64()]++;
  }
  EXPECT_EQ(per_thread, (std::map<std::int64_t, int>{{0, 200}, {1, 200}, {2, 200}, {3, 200}}));
}

TEST(LoggerSampling, HighVolumeSamplingPassesInitialThenEveryHundredthWithNotices) {
  ManualClock clock(kStart);
  auto [root, sink] = NewCaptured(DebugConfig(), false, clock.AsClock());
  Logger logger = root.Named("hot").WithHighVolumeSampling();
  int line = 0;
  for (int i = 0; i < 1200; ++i) {
    line = __LINE__ + 1;
    logger.Info("request served", {Int("i", i)});
  }

  std::vector<std::int64_t> passed;
  int notices = 0;
  for (const auto& entry : sink->Entries()) {
    auto e = ParseEntry(entry);
    EXPECT_EQ(Text(e, "level"), "info");
    EXPECT_EQ(Text(e, "logger"), "hot");
    EXPECT_EQ(Text(e, "caller"), "logger/logger_test.cpp:" + std::to_string(line));
    EXPECT_EQ(Text(e, "ts"), FormatISO8601Millis(kStart));
    if (Text(e, "msg") == "request served") {
      passed.push_back(e["i"].as_int64());
      continue;
    }
    ++notices;
    EXPECT_EQ(Text(e, "msg"), "log sampling in effect, dropping similar messages");
    EXPECT_EQ(Text(e, "sampled_message"), "request served");
    EXPECT_EQ(e["initial_count"], 1000);
    EXPECT_EQ(e["thereafter"], 100);
    EXPECT_EQ(Text(e, "tick"), "1s");
  }
  std::vector<std::int64_t> expected;
  for (int i = 0; i < 1000; ++i) expected.push_back(i);
  expected.push_back(1099);
  expected.push_back(1199);
  EXPECT_EQ(passed, expected);
  EXPECT_EQ(notices, 198);

  // A new interval starts counting afresh; the parent was never sampled.
  clock.Advance(1s);
  size_t before = sink->Entries().size();
  logger.Info("request served", {Int("i", 1200)});
  root.Named("hot").Info("request served", {Int("i", 1201)});
  auto entries = sink->Entries();
  ASSERT_EQ(entries.size(), before + 2);
  EXPECT_EQ(ParseEntry(entries[before])["i"], 1200);
  EXPECT_EQ(ParseEntry(entries[before + 1])["i"], 1201);
}

TEST(LoggerSampling, CountsPerLevelAndMessage) {
  struct Case {
    int initial;
    int thereafter;
    std::vector<std::int64_t> passing;  // which of six identical entries pass
  } cases[] = {
      {2, 0, {0, 1}},
      {1, 2, {0, 2, 4}},
      {0, 3, {2, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.initial) + "/" + std::to_string(c.thereafter));
    ManualClock clock(kStart);
    auto [root, sink] = NewCaptured(DebugConfig(), false, clock.AsClock());
    Logger logger = root.WithSampling(c.initial, c.thereafter, 1s);
    for (std::int64_t i = 0; i < 6; ++i) {
      // The same message at another level, and other messages, are counted apart.
      logger.Warn("same", {Int("i", i)});
      logger.Info("same", {Int("i", i)});
      logger.Error("other " + std::to_string(i));
    }
    std::map<std::string, std::vector<std::int64_t>> passed;
    std::map<std::string, int> notices;
    for (const auto& entry : sink->Entries()) {
      auto e = ParseEntry(entry);
      if (Text(e, "msg") == "same") {
        passed[Text(e, "level")].push_back(e["i"].as_int64());
      } else if (Text(e, "msg").starts_with("other")) {
        passed["other"].push_back(0);
      } else {
        notices[Text(e, "level")]++;
      }
    }
    EXPECT_EQ(passed["warn"], c.passing);
    EXPECT_EQ(passed["info"], c.passing);
    // Each "other" message is the first of its kind.
    int others = c.initial > 0 ? 6 : 0;
    EXPECT_EQ(passed["other"].size(), static_cast<size_t>(others));
    int dropped = 6 - static_cast<int>(c.passing.size());
    EXPECT_EQ(notices["warn"], dropped);
    EXPECT_EQ(notices["info"], dropped);
    EXPECT_EQ(notices["error"], 6 - others);
  }
}

TEST(LoggerSampling, WithoutLogSampledOutDroppedEntriesLeaveNoTrace) {
  ManualClock clock(kStart);
  auto [root, sink] = NewCaptured(DebugConfig(), false, clock.AsClock());
  Logger logger = root.WithCustomSampling(
      {.Enabled = true, .Initial = 3, .Thereafter = 10, .Tick = 1s, .LogSampledOut = false});
  for (std::int64_t i = 0; i < 50; ++i) logger.Warn("refused", {Int("i", i)});
  std::vector<std::int64_t> passed;
  for (const auto& entry : sink->Entries()) {
    auto e = ParseEntry(entry);
    EXPECT_EQ(Text(e, "msg"), "refused");
    passed.push_back(e["i"].as_int64());
  }
  EXPECT_EQ(passed, (std::vector<std::int64_t>{0, 1, 2, 12, 22, 32, 42}));
}

TEST(LoggerFields, BoundedStringCutsLongTextAtACharacterAndNotesItsLength) {
  struct Case {
    std::string value;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"nine char", 8, "nine cha...[9 bytes]"},
      // "é" is two bytes: a cut inside it moves before it.
      {"abcdefg\xc3\xa9", 8, "abcdefg...[9 bytes]"},
      {std::string(100000, 'p'), 256, std::string(256, 'p') + "...[100000 bytes]"},
  };
  for (const auto& c : cases) {
    auto f = BoundedString("path", c.value, c.max);
    EXPECT_EQ(f.key, "path");
    EXPECT_EQ(std::get<std::string>(f.value), c.want) << c.value.substr(0, 20);
  }
}

TEST(LoggerSampling, ConstructionTimeSamplingCallsTheHookForDroppedEntriesOnly) {
  ManualClock clock(kStart);
  std::vector<Entry> dropped;
  std::vector<size_t> hook_field_counts;
  Config config = DebugConfig();
  config.Sampling = SamplingConfig{
      .Initial = 2, .Thereafter = 3, .Hook = [&](const Entry& e, const std::vector<Field>& f) {
        dropped.push_back(e);
        hook_field_counts.push_back(f.size());
      }};
  auto [logger, sink] = NewCaptured(config, false, clock.AsClock());
  // Loggers derived from it share its counts.
  Logger child = logger.Named("child").With({String("k", "v")});
  int line = 0;
  for (std::int64_t i = 0; i < 10; ++i) {
    line = __LINE__ + 1;
    (i % 2 ? child : logger).Info("busy", {Int("i", i)});
  }
  clock.Advance(1s);
  logger.Info("busy", {Int("i", 10)});

  std::vector<std::int64_t> passed;
  for (const auto& entry : sink->Entries()) {
    auto e = ParseEntry(entry);
    EXPECT_EQ(Text(e, "msg"), "busy");  // no notices at construction-time sampling
    passed.push_back(e["i"].as_int64());
  }
  EXPECT_EQ(passed, (std::vector<std::int64_t>{0, 1, 4, 7, 10}));
  ASSERT_EQ(dropped.size(), 6u);
  EXPECT_EQ(hook_field_counts, std::vector<size_t>(6, 0));
  for (const auto& e : dropped) {
    EXPECT_EQ(e.message, "busy");
    EXPECT_EQ(e.level, Level::Info);
    EXPECT_EQ(e.time, kStart);
    EXPECT_EQ(e.caller, "logger/logger_test.cpp:" + std::to_string(line));
  }
  EXPECT_EQ(dropped[0].logger_name, "");       // i = 2
  EXPECT_EQ(dropped[1].logger_name, "child");  // i = 3
}

TEST(LoggerTerminal, PanicLevelsThrowAfterWriting) {
  struct Case {
    bool development;
    Level level;
    bool throws;
  } cases[] = {
      {false, Level::DPanic, false},
      {true, Level::DPanic, true},
      {false, Level::Panic, true},
  };
  for (const auto& c : cases) {
    auto [logger, sink] = NewCaptured(DebugConfig(), c.development);
    bool threw = false;
    try {
      logger.Write(c.level, "broken invariant", {});
    } catch (const std::logic_error& e) {
      threw = true;
      EXPECT_STREQ(e.what(), "broken invariant");
    }
    EXPECT_EQ(threw, c.throws) << LevelName(c.level);
    ASSERT_EQ(sink->Entries().size(), 1u);
    EXPECT_THAT(sink->Entries()[0], HasSubstr(std::string(LevelName(c.level))));
  }
}

using LoggerDeathTest = ::testing::Test;

TEST_F(LoggerDeathTest, FatalSeveritiesWriteTheEntryThenExitWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* severity;  // nullptr: plain Fatal
    void (Logger::*op)(std::string_view, std::initializer_list<Field>, Logger::Loc) const;
  } cases[] = {
      {nullptr, &Logger::Fatal},
      {"critical", &Logger::Critical},
      {"alert", &Logger::Alert},
      {"emergency", &Logger::Emergency},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.severity ? c.severity : "fatal");
    TempDir dir;
    Config config = DebugConfig();
    config.Level = "error";
    config.Output = {dir.File("out.log")};
    auto logger = Logger::New(config, false);
    ASSERT_TRUE(logger.ok());
    EXPECT_EXIT((*logger.*c.op)("disk gone", {String("disk", "sda")}, Logger::Loc::current()),
                ::testing::ExitedWithCode(1), "");

    auto lines = SplitLines(ReadFile(dir.File("out.log")));
    ASSERT_EQ(lines.size(), 1u);
    // The head says fatal; the severity rides along as a field of the same name.
    std::string want = R"(,"level":"fatal",)";
    EXPECT_EQ(lines[0].find(want), lines[0].find(R"(,"level")")) << lines[0];
    EXPECT_THAT(lines[0], HasSubstr(R"("msg":"disk gone")"));
    EXPECT_THAT(lines[0], HasSubstr(R"("stacktrace":")"));
    std::string tail = R"("disk":"sda"})";
    if (c.severity) tail = R"("disk":"sda","level":")" + std::string(c.severity) + R"("})";
    EXPECT_THAT(lines[0], ::testing::EndsWith(tail));
  }
}

TEST_F(LoggerDeathTest, CriticalCtxCarriesTheTraceAndExits) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  Config config = DebugConfig();
  config.Output = {dir.File("out.log")};
  auto logger = Logger::New(config, true);
  ASSERT_TRUE(logger.ok());
  auto ctx = Context::Background().WithValue<ActiveSpanKey>(Span(0xa0, 1));
  EXPECT_EXIT(logger->CriticalCtx(ctx, "gone", {Int("code", 7)}), ::testing::ExitedWithCode(1), "");
  auto text = ReadFile(dir.File("out.log"));
  auto head = SplitLines(text).at(0);
  EXPECT_THAT(head, HasSubstr("[31mfatal[0m"));
  EXPECT_THAT(head, ::testing::EndsWith(
                        R"({"environment":"test","trace_id":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",)"
                        R"("span_id":"0102030405060708","code":7,"level":"critical"})"));
}

TEST(LoggerNop, DiscardsAndStaysNop) {
  Logger nop = Logger::Nop();
  nop.Named("x").With({String("k", "v")}).WithHighVolumeSampling().Error("nothing");
  EXPECT_FALSE(nop.Sync());
  EXPECT_EQ(nop.GetConfig().Level, "");
}

}  // namespace
}  // namespace quorvex::common::logger
