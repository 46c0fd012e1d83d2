/*
 * Checks the loader made by NewConfigLoader: which file it picks, what it logs on the way, and
 * which problems stop it. A CaptureSink collects the log, Lines reduces the entries to comparable
 * records, and the main table compares the full sequence, so order and extra entries matter. A
 * user file that is absent or of an unsupported type leads to the example file with a warning,
 * while a chosen file that cannot be read or parsed fails the whole load. The EnvScope and WorkDir
 * of a case are made before the loader runs, since it works from the environment and from relative
 * paths.
 */
#include "common/config/loader.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/config/config_fixtures.hpp"

namespace quorvex::common::config {
namespace {

using testing::CaptureSink;
using testing::EnvScope;
using testing::WorkDir;

// One log entry reduced to what the loader promises: level, message and the fields it names.
struct Line {
  // file and error stay empty when the entry has no such text field, so an expected line without
  // an error also proves that none was logged.
  std::string level, msg, file, error;
  bool operator==(const Line&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print lines in failure
// messages, so it has to stay in the namespace of Line.
void PrintTo(const Line& l, std::ostream* os) {
  *os << "{" << l.level << " \"" << l.msg << "\" file=" << l.file << " error=" << l.error << "}";
}

std::vector<Line> Lines(const CaptureSink& sink) {
  std::vector<Line> out;
  for (const auto& e : sink.Entries()) {
    auto text = [&](const char* key) {
      // An absent field and a field that is not a string both read as empty text.
      auto* v = e.if_contains(key);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    // Every entry names the service; the environment source also its prefix.
    EXPECT_EQ(text("service"), "proxy") << text("msg");
    if (text("msg") == "Registered environment variable source") {
      EXPECT_EQ(text("prefix"), "MCP_");
    }
    out.push_back({text("level"), text("msg"), text("file"), text("error")});
  }
  return out;
}

const Line kEnvRegistered{"debug", "Registered environment variable source", "", ""};
const Line kLoaded{"info", "Configuration loaded successfully", "", ""};

// The two files are alternatives and are not merged: in the first row both exist and only the user
// file counts. Having no file at all is still a success, with two warnings and then the
// environment source.
TEST(ServiceConfigLoader, ChoosesTheFileAndLogsEachStep) {
  const std::string example = "docker/proxy.example.yaml";
  struct Case {
    const char* name;
    std::string userPath;
    bool writeUser;     // "user: true" at userPath
    bool writeExample;  // "example: true" at docker/proxy.example.yaml
    std::vector<Line> wantLines;
    const char* wantFrom;  // key that the chosen file sets, or none
  } cases[] = {
      {"user file",
       "conf/proxy.yaml",
       true,
       true,
       {{"info", "Using user configuration file", "conf/proxy.yaml", ""}, kEnvRegistered, kLoaded},
       "user"},
      {"missing user file",
       "missing.yaml",
       false,
       true,
       {{"warn", "User config file not found, falling back to example", "missing.yaml",
         "stat missing.yaml: no such file or directory"},
        {"info", "Using example configuration as default", example, ""},
        kEnvRegistered,
        kLoaded},
       "example"},
      {"unsupported user file",
       "proxy.toml",
       true,
       true,
       {{"warn", "Failed to load user config file", "proxy.toml", "unsupported file type: toml"},
        {"info", "Using example configuration as default", example, ""},
        kEnvRegistered,
        kLoaded},
       "example"},
      {"no user path",
       "",
       false,
       true,
       {{"info", "Using example configuration as default", example, ""}, kEnvRegistered, kLoaded},
       "example"},
      {"no file at all",
       "missing.yaml",
       false,
       false,
       {{"warn", "User config file not found, falling back to example", "missing.yaml",
         "stat missing.yaml: no such file or directory"},
        {"warn", "Example config file not found", example,
         "stat docker/proxy.example.yaml: no such file or directory"},
        kEnvRegistered,
        kLoaded},
       nullptr},
  };
  for (const auto& c : cases) {
    EnvScope env;
    WorkDir dir;
    if (c.writeUser) dir.Write(c.userPath, "user: true\n");
    if (c.writeExample) dir.Write(example, "example: true\n");
    auto sink = std::make_shared<CaptureSink>();

    auto store = NewConfigLoader("proxy", testing::CaptureLogger(sink)).Load(c.userPath);
    ASSERT_TRUE(store.ok()) << c.name << ": " << store.error().Message();
    EXPECT_EQ(Lines(*sink), c.wantLines) << c.name;
    // Each file sets a key of its own, so checking both keys proves that the chosen file was
    // loaded and that the other was left out. In the last row neither may be set.
    for (const char* key : {"user", "example"}) {
      bool chosen = c.wantFrom && std::string(c.wantFrom) == key;
      EXPECT_EQ((*store)->IsSet(key), chosen) << c.name << ": " << key;
    }
  }
}

// With an empty user path and no example file, the store still holds what the environment source
// loaded.
TEST(ServiceConfigLoader, TheEnvironmentFillsTheStoreWithoutFiles) {
  EnvScope env;
  WorkDir dir;
  env.Set("MCP_SERVER_PORT", "9090");
  auto store = NewConfigLoader("proxy", logger::Logger::Nop()).Load("");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(ValueOrZero((*store)->Int("server.port")), 9090);
}

// The fallback to the example covers a user file that is missing or of an unsupported type. Once a
// file is accepted, its load error is returned under the service name and no other file is tried.
TEST(ServiceConfigLoader, AFileThatCannotBeReadIsFatal) {
  struct Case {
    const char* name;
    // Sets up the files and returns the user path; the example row returns an empty one, so that
    // the loader turns to the example file.
    std::function<std::string(const WorkDir&)> prepare;
    std::string wantPrefix;
  } cases[] = {
      {"YAML syntax error in the user file",
       [](const WorkDir& d) { return d.Write("proxy.yaml", "server: [\n"); },
       "failed to load configuration for proxy: failed to load from source: error reading "
       "configuration file: yaml: line "},
      {"YAML syntax error in the example file",
       [](const WorkDir& d) {
         d.Write("docker/proxy.example.yaml", "server:\n  port: [8080\n");
         return std::string();
       },
       "failed to load configuration for proxy: failed to load from source: error reading "
       "configuration file: yaml: "},
      {"user path is a directory",
       [](const WorkDir& d) {
         std::filesystem::create_directories(d.path() + "/conf.yaml");
         return std::string("conf.yaml");
       },
       "failed to load configuration for proxy: failed to load from source: configuration path "
       "is a directory, not a file: conf.yaml"},
  };
  for (const auto& c : cases) {
    EnvScope env;
    WorkDir dir;
    auto sink = std::make_shared<CaptureSink>();
    // The WorkDir must exist before prepare runs, because prepare writes the broken file into it.
    auto store = NewConfigLoader("proxy", testing::CaptureLogger(sink)).Load(c.prepare(dir));
    ASSERT_FALSE(store.ok()) << c.name;
    EXPECT_EQ(store.error().Message().substr(0, c.wantPrefix.size()), c.wantPrefix)
        << c.name << ": " << store.error().Message();
    // A failed load must not announce success, whatever else it logged before the error.
    for (const auto& line : Lines(*sink)) EXPECT_NE(line, kLoaded) << c.name;
  }
}

}  // namespace
}  // namespace quorvex::common::config
