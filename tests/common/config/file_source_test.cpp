/*
 * Checks configuration files on three levels: NewFileSource, which picks the type and refuses bad
 * paths, FileSource::Load, which merges a parsed file into a map, and a LayeredConfig that has the
 * source registered. ParseYAML is also tested alone for its scalar types. The tests write files
 * through a WorkDir and open them by relative path, so the WorkDir has to live until the load is
 * done. The same fault is worded differently by a direct Load and by the store, and both wordings
 * are pinned here.
 */
#include "common/config/file_source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/config/config_fixtures.hpp"
#include "common/config/file_formats.hpp"
#include "common/config/layered_config.hpp"

namespace quorvex::common::config {
namespace {

using namespace std::chrono_literals;
using testing::EnvScope;
using testing::WorkDir;
using L = Value::List;
using M = Value::Map;

// Gives a printable text for either outcome, because error() is wanted only when the result holds
// no source.
std::string ErrorOf(const Result<std::shared_ptr<FileSource>>& r) {
  return r.ok() ? "<ok>" : r.error().Message();
}

// The extension is what follows the last dot of the file name, in lower case: "A.YAML" gives yaml
// and "a.yaml.bak" gives bak. A dot in a directory name does not count, so "conf.d/config" has no
// type. "yml" is kept as its own type name and not turned into "yaml".
TEST(NewFileSource, TakesTheTypeFromTheExtension) {
  WorkDir dir;
  struct Case {
    std::string file;
    std::string wantType;  // empty: wantError
    std::string wantError;
  } cases[] = {
      {"a.yaml", "yaml", ""},
      {"a.yml", "yml", ""},
      {"a.json", "json", ""},
      {"a.env", "env", ""},
      {".env", "env", ""},
      {"A.YAML", "yaml", ""},
      {"conf.d/app.JSON", "json", ""},
      {"config", "", "file type cannot be determined from path: config"},
      {"config.", "", "file type cannot be determined from path: config."},
      {"conf.d/config", "", "file type cannot be determined from path: conf.d/config"},
      {"a.toml", "", "unsupported file type: toml"},
      {"a.yaml.bak", "", "unsupported file type: bak"},
  };
  for (const auto& c : cases) {
    // The file is created even for the rows that must fail, so their error comes from the type and
    // not from a missing file.
    dir.Write(c.file, "");
    auto source = NewFileSource(c.file);
    if (c.wantType.empty()) {
      EXPECT_EQ(ErrorOf(source), c.wantError) << c.file;
    } else {
      // An ASSERT, since the next checks dereference the result.
      ASSERT_TRUE(source.ok()) << c.file << ": " << ErrorOf(source);
      EXPECT_EQ((*source)->fileType(), c.wantType) << c.file;
      EXPECT_EQ((*source)->filePath(), c.file);
    }
  }
  EXPECT_EQ(ErrorOf(NewFileSource("absent.yaml")),
            "configuration file does not exist: absent.yaml");
}

// The same settings in every file type; the store reads them alike (env values are text and the
// getters parse them).
TEST(LayeredConfigFiles, LoadsEachFileType) {
  struct Case {
    const char* file;
    const char* content;
  } cases[] = {
      {"c.yaml",
       "server:\n  host: example.org  # the listen host\n  port: 8080\n"
       "auth:\n  audience: [a, b]\n  session_timeout: 30m\n"},
      {"c.yml",
       "Server: {Host: example.org, Port: 8080}\nauth: {audience: [a, b], "
       "session_timeout: 30m}\n"},
      {"c.json",
       R"({"server": {"host": "example.org", "port": 8080},
           "auth": {"audience": ["a", "b"], "session_timeout": "30m"}})"},
      {"c.env",
       "# settings\n\nSERVER.HOST = \"example.org\"\n  server.port=8080  \nnot a setting\n"
       "auth.audience='a b'\nauth.session_timeout=30m\n"},
  };
  // The audience reaches the same slice by two routes: YAML and JSON hold a real list, while the
  // env file holds the text "a b", which StringSlice splits at white space. In the env file the
  // line without "=" is skipped, and blanks around names and values are trimmed.
  for (const auto& c : cases) {
    WorkDir dir;
    auto source = NewFileSource(dir.Write(c.file, c.content));
    ASSERT_TRUE(source.ok()) << ErrorOf(source);
    LayeredConfig cfg;
    cfg.RegisterSource(*source);
    ASSERT_FALSE(cfg.Load()) << c.file;
    EXPECT_EQ(ValueOrZero(cfg.String("server.host")), "example.org") << c.file;
    EXPECT_EQ(ValueOrZero(cfg.Int("server.port")), 8080) << c.file;
    EXPECT_EQ(ValueOrZero(cfg.StringSlice("auth.audience")), (std::vector<std::string>{"a", "b"}))
        << c.file;
    EXPECT_EQ(ValueOrZero(cfg.Duration("auth.session_timeout")), 30min) << c.file;
  }
}

// Through the store an underscore in an env file name does not separate sections, so SERVER_PORT
// is found as server_port only. A direct FileSource::Load differs and stores the dotted form too,
// as EnvLinesAreStoredUnderBothKeyForms shows.
TEST(LayeredConfigFiles, EnvFileNamesAreTopLevelKeys) {
  WorkDir dir;
  auto source = NewFileSource(dir.Write("c.env", "SERVER_PORT=8080\n"));
  ASSERT_TRUE(source.ok());
  LayeredConfig cfg;
  cfg.RegisterSource(*source);
  ASSERT_FALSE(cfg.Load());
  // The value stays text here; an environment variable with the same content would be typed as an
  // integer.
  EXPECT_EQ(cfg.Get("server_port"), Value("8080"));
  EXPECT_FALSE(cfg.IsSet("server.port"));
}

// Each of these paths gets through NewFileSource, and the problem comes out only at
// LayeredConfig::Load, behind the prefix "failed to load from source: ".
TEST(LayeredConfigFiles, ReportsFileProblems) {
  struct Case {
    const char* name;
    std::function<std::string(const WorkDir&)> prepare;  // returns the path to load
    std::string wantPrefix;
  } cases[] = {
      {"directory",
       [](const WorkDir& d) {
         std::filesystem::create_directories(d.path() + "/conf.yaml");
         return std::string("conf.yaml");
       },
       "failed to load from source: configuration path is a directory, not a file: conf.yaml"},
      {"path through a plain file",
       [](const WorkDir& d) {
         d.Write("plain", "x");
         return std::string("plain/c.yaml");
       },
       "failed to load from source: error accessing configuration file: stat plain/c.yaml: not a "
       "directory"},
      {"YAML syntax error",
       [](const WorkDir& d) { return d.Write("bad.yaml", "server:\n  port: [8080\n  host: x\n"); },
       "failed to load from source: error reading configuration file: yaml: line "},
      {"YAML that is not a mapping", [](const WorkDir& d) { return d.Write("list.yaml", "- a\n"); },
       "failed to load from source: error reading configuration file: yaml: the document is not a "
       "mapping"},
      {"JSON syntax error", [](const WorkDir& d) { return d.Write("bad.json", R"({"a": )"); },
       "failed to load from source: error reading configuration file: json: "},
  };
  for (const auto& c : cases) {
    WorkDir dir;
    std::string path = c.prepare(dir);
    auto source = NewFileSource(path);
    // Making the source must succeed even for a directory or a path that runs through a plain
    // file. Only a file that does not exist, or a type that is missing or unsupported, is refused
    // this early.
    ASSERT_TRUE(source.ok()) << c.name << ": " << ErrorOf(source);
    LayeredConfig cfg;
    cfg.RegisterSource(*source);
    auto err = cfg.Load();
    // Comparing only the beginning leaves the parser's line number and detail text free to change.
    EXPECT_EQ(err.Message().substr(0, c.wantPrefix.size()), c.wantPrefix)
        << c.name << ": " << err.Message();
  }

  // The file may go away between making the source and loading it.
  WorkDir dir;
  auto source = NewFileSource(dir.Write("gone.yaml", "a: 1\n"));
  ASSERT_TRUE(source.ok());
  // NewFileSource has already seen the file, so this shows that the load looks for it again and
  // reports it with the same wording.
  std::filesystem::remove(dir.path() + "/gone.yaml");
  LayeredConfig cfg;
  cfg.RegisterSource(*source);
  EXPECT_EQ(cfg.Load().Message(),
            "failed to load from source: configuration file does not exist: gone.yaml");
}

// Only true and false style words are booleans; "yes" and "on" remain text, unlike in the
// environment source, where "yes" is true. Numbers may carry a base: 0x1F is 16 + 15 = 31 and 0o17
// is 8 + 7 = 15. Quotes or !!str keep a number as text, and "30s" is text until the Duration
// getter parses it.
TEST(ParseYAML, TypesScalarsAsYAMLDoes) {
  struct Case {
    const char* yaml;
    Value want;
  } cases[] = {
      {"v: 8080", 8080},
      {"v: -3", -3},
      {"v: 0x1F", 31},
      {"v: 0o17", 15},
      {"v: 1_000", 1000},
      {"v: 2.5", 2.5},
      {"v: 1e3", 1000.0},
      {"v: .5", 0.5},
      {"v: true", true},
      {"v: False", false},
      {"v: yes", "yes"},
      {"v: on", "on"},
      {"v: '8080'", "8080"},
      {"v: \"true\"", "true"},
      {"v: !!str 5", "5"},
      {"v: 30s", "30s"},
      {"v: 1.2.3", "1.2.3"},
      {"v: 2024-01-02", "2024-01-02"},
      {"v: |\n  line\n", "line\n"},
      {"v: ~", Value()},
      {"v:", Value()},
      {"v: null", Value()},
      {"v: [1, 'x', 2.5]", L{1, "x", 2.5}},
      {"v: {A: 1}", M{{"A", 1}}},  // keys as written; the store lower-cases them
  };
  for (const auto& c : cases) {
    auto m = ParseYAML(c.yaml);
    ASSERT_TRUE(m.ok()) << c.yaml << ": " << m.error().Message();
    EXPECT_EQ(m->at("v"), c.want) << c.yaml;
  }
  auto inf = ParseYAML("v: -.inf");
  ASSERT_TRUE(inf.ok());
  // Infinity equals itself, so unlike NaN it can be compared directly.
  EXPECT_EQ(*inf->at("v").If<double>(), -INFINITY);
  // An empty document counts as an empty mapping and not as an error, whereas a document holding a
  // list is refused.
  auto empty = ParseYAML("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Sections are merged key by key: the file replaces port 1 with 8080 and leaves host alone. The
// plain text under "auth" cannot hold keys, so the file's map takes its place.
TEST(FileSourceLoad, MergesTheParsedFileIntoTheTarget) {
  WorkDir dir;
  auto yaml = NewFileSource(dir.Write("c.yaml", "server:\n  port: 8080\nauth: {issuer: x}\n"));
  ASSERT_TRUE(yaml.ok());
  M target{{"server", M{{"host", "h"}, {"port", 1}}}, {"auth", "plain"}};
  ASSERT_FALSE((*yaml)->Load(target));
  M want{{"server", M{{"host", "h"}, {"port", 8080}}}, {"auth", M{{"issuer", "x"}}}};
  EXPECT_EQ(Value(target), Value(want));
}

// Names are lower-cased and stored flat, once with dots and once with underscores, so SERVER_PORT
// and Redis.Address give two entries each, and a name with neither gives one. Only the first "="
// splits a line, which keeps "a=b" inside the URL. Quotes are removed only as a matching pair, so
// the value of MIXED keeps both of its marks.
TEST(FileSourceLoad, EnvLinesAreStoredUnderBothKeyForms) {
  WorkDir dir;
  auto source = NewFileSource(dir.Write("c.env",
                                        "# comment\n"
                                        "\n"
                                        "SERVER_PORT=8080\n"
                                        "Redis.Address = \"127.0.0.1:6379\"\n"
                                        "URL=http://h/p?a=b\n"
                                        "MIXED=\"x'\n"
                                        "SINGLE='q'\n"
                                        "EMPTY=\n"
                                        "no equals sign\n"));
  ASSERT_TRUE(source.ok());
  M target;
  ASSERT_FALSE((*source)->Load(target));
  M want{
      {"server.port", "8080"},
      {"server_port", "8080"},
      {"redis.address", "127.0.0.1:6379"},
      {"redis_address", "127.0.0.1:6379"},
      {"url", "http://h/p?a=b"},
      {"mixed", "\"x'"},
      {"single", "q"},
      {"empty", ""},
  };
  EXPECT_EQ(Value(target), Value(want));
}

// A direct Load says "error parsing YAML configuration", where the store says "error reading
// configuration file" for the same kind of fault.
TEST(FileSourceLoad, ReportsParseErrorsByType) {
  WorkDir dir;
  struct Case {
    const char* file;
    const char* content;
    std::string wantPrefix;
  } cases[] = {
      {"bad.yaml", "a: [1\n", "error parsing YAML configuration: yaml: line "},
      {"bad.json", "{", "error parsing JSON configuration: json: "},
  };
  for (const auto& c : cases) {
    auto source = NewFileSource(dir.Write(c.file, c.content));
    ASSERT_TRUE(source.ok());
    M target;
    auto err = (*source)->Load(target);
    EXPECT_EQ(err.Message().substr(0, c.wantPrefix.size()), c.wantPrefix) << err.Message();
  }
  M target;
  // Building a FileSource directly skips the checks of NewFileSource, so Load has to report an
  // unknown type itself.
  EXPECT_EQ(FileSource(dir.Write("x.toml", ""), "toml").Load(target).Message(),
            "unsupported file type: toml");
  std::filesystem::create_directories(dir.path() + "/d.yaml");
  EXPECT_EQ(FileSource("d.yaml", "yaml").Load(target).Message(),
            "configuration path is a directory, not a file: d.yaml");
}

}  // namespace
}  // namespace quorvex::common::config
