/*
 * Checks a configuration file without starting the proxy, using the same loader, reader and checks
 * as a real start. The settings are read through a recording store, and the keys asked for during
 * that read become the list of known settings, so no separate list has to be maintained. Whatever
 * the file or the environment sets outside that list becomes a warning, while values that cannot
 * be used become errors. The read must therefore come before the search for unknown names.
 */
#include "proxy/config/config_check.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "common/config/file_source.hpp"
#include "common/config/loader.hpp"
#include "common/logger/logger.hpp"
#include "common/utils/strings.hpp"
#include "proxy/config/config.hpp"
#include "proxy/config/recording_store.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quorvex::proxy::config {
namespace {

namespace cfg = common::config;

constexpr std::string_view kEnvPrefix = "MCP_";

// The dotted keys of the tree's leaves; an empty map counts as a leaf.
void LeafKeys(const cfg::Value::Map& tree, const std::string& prefix,
              std::vector<std::string>& out) {
  for (const auto& [name, value] : tree) {
    std::string key = prefix.empty() ? name : prefix + "." + name;
    const auto* inner = value.If<cfg::Value::Map>();
    if (inner && !inner->empty()) {
      LeafKeys(*inner, key, out);
    } else {
      out.push_back(key);
    }
  }
}

// Whether `key` is a setting that was read, lies inside one (a list or map read whole), or
// holds some (a section written as an empty map).
bool IsKnown(const std::set<std::string>& read, const std::string& key) {
  // The first entry not less than the key is either the key itself or, for a section such as
  // "consul", a setting inside it such as "consul.address".
  auto at = read.lower_bound(key);
  if (at != read.end() && (*at == key || at->starts_with(key + "."))) return true;
  // Climbs through the parents: for "a.b.c" it tries "a.b", then "a".
  for (std::string_view k = key; !k.empty();) {
    auto dot = k.rfind('.');
    if (dot == std::string_view::npos) break;
    k = k.substr(0, dot);
    if (read.contains(std::string(k))) return true;
  }
  return false;
}

// The implicit variable name of `key`: auth.client_id is MCP__AUTH_CLIENT_ID.
std::string ImplicitName(const std::string& key) {
  // The cast in the loop matters because toupper is undefined for negative char values.
  std::string name = std::string(kEnvPrefix) + "_";
  for (char c : key) {
    name += c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

void UnknownInFile(const cfg::FileSource& file, const std::set<std::string>& read,
                   std::vector<std::string>& warnings) {
  // Each line of an "env" file is stored under two names, of which at most one is a setting.
  if (file.fileType() == "env") return;
  auto tree = file.ReadTree();
  // Gives no warnings when the tree cannot be read; errors are left to the load in CheckConfig.
  if (!tree.ok()) return;
  std::vector<std::string> keys;
  LeafKeys(*tree, "", keys);
  for (const auto& key : keys) {
    if (!IsKnown(read, key)) {
      warnings.push_back(fmt::format("unknown setting {} in {}, ignored", key, file.filePath()));
    }
  }
}

// Names with two underscores after "MCP" are compared in their variable form, because they cannot
// be turned back: auth.client_id and auth.client.id would give the same name.
void UnknownInEnvironment(const std::set<std::string>& read, std::vector<std::string>& warnings) {
  std::set<std::string> implicitNames;
  for (const auto& key : read) implicitNames.insert(ImplicitName(key));
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    // A variable set to an empty value is passed over without a warning.
    if (eq == std::string_view::npos || eq + 1 == entry.size()) continue;
    std::string name(entry.substr(0, eq));
    if (!name.starts_with(kEnvPrefix)) continue;
    // Has to come before the conversion below, which would turn the second underscore into a
    // leading dot.
    if (name.starts_with(std::string(kEnvPrefix) + "_")) {
      if (!implicitNames.contains(name)) {
        warnings.push_back(fmt::format("{} names no setting, ignored", name));
      }
      continue;
    }
    std::string key = common::utils::ToLowerASCII(std::string_view(name).substr(kEnvPrefix.size()));
    // MCP_LOGGING_LEVEL becomes logging.level. Each underscore turns into a dot, so
    // MCP_SESSION_TTL becomes session.ttl, not session_ttl.
    std::replace(key.begin(), key.end(), '_', '.');
    if (!IsKnown(read, key)) {
      warnings.push_back(fmt::format("{} sets the unknown setting {}, ignored", name, key));
    }
  }
}

}  // namespace

// The first three steps return at once because the later ones need a loaded store; from there on
// errors pile up so that one run shows them all.
CheckReport CheckConfig(std::string_view path) {
  CheckReport report;
  if (auto err = cfg::StatPath(path)) {
    report.Errors.push_back(fmt::format("cannot read the configuration file: {}", err));
    return report;
  }
  auto file = cfg::NewFileSource(path);
  if (!file.ok()) {
    report.Errors.push_back(file.error().Message());
    return report;
  }
  // The silent logger keeps the loader's own messages out of the command's output.
  auto store = cfg::NewConfigLoader("proxy", common::logger::Logger::Nop()).Load(path);
  if (!store.ok()) {
    report.Errors.push_back(store.error().Message());
    return report;
  }

  // Wraps the loaded store, so it notes both the keys that readConfig asks for and the reads that
  // failed.
  RecordingStore recorded(*store);
  std::vector<common::Error> readProblems;
  Config c = readConfig(recorded, readProblems);
  for (const auto& err : recorded.Problems()) report.Errors.push_back(err.Message());
  for (const auto& err : readProblems) report.Errors.push_back(err.Message());
  for (const auto& err : configProblems(c)) report.Errors.push_back(err.Message());
  // The checks in configProblems do not cover the log level, so it is tested here.
  if (!common::logger::ParseLevel(c.Logging.Level)) {
    report.Errors.push_back(
        fmt::format("logging.level: unrecognized level: \"{}\"", c.Logging.Level));
  }

  UnknownInFile(**file, recorded.KeysRead(), report.Warnings);
  UnknownInEnvironment(recorded.KeysRead(), report.Warnings);
  return report;
}

}  // namespace quorvex::proxy::config
