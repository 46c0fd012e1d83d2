// Fixtures of the configuration tests: a clean "MCP_" environment, a temporary working directory
// and a log sink that keeps what was written.
#pragma once

#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/config/value.hpp"
#include "common/logger/logger.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace quorvex::testing {

// Removes every "MCP_" variable for the life of the scope and puts the originals back after.
class EnvScope {
 public:
  EnvScope() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (entry.starts_with("MCP_") && eq != std::string::npos) {
        saved_[entry.substr(0, eq)] = entry.substr(eq + 1);
        names.push_back(entry.substr(0, eq));
      }
    }
    for (const auto& n : names) unsetenv(n.c_str());
  }
  ~EnvScope() {
    for (const auto& n : set_) unsetenv(n.c_str());
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

  void Set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }

 private:
  std::map<std::string, std::string> saved_;
  std::vector<std::string> set_;
};

// A fresh temporary directory that is the working directory for the life of the scope.
class WorkDir {
 public:
  WorkDir() : dir_(MakeTempDir()), previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_);
  }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  // Writes `content` to `relative` (parent directories created); returns the path as given.
  std::string Write(const std::string& relative, const std::string& content) const {
    auto path = std::filesystem::path(dir_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return relative;
  }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_;
  std::filesystem::path previous_;
};

// Keeps every entry written through it.
class CaptureSink : public common::logger::Sink {
 public:
  void Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(entry);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The entries as JSON objects (the logger writes JSON lines without the development switch).
  std::vector<boost::json::object> Entries() const {
    std::vector<boost::json::object> out;
    for (const auto& line : Lines()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A JSON-lines logger at debug level writing into `sink`.
inline common::logger::Logger CaptureLogger(std::shared_ptr<CaptureSink> sink) {
  common::logger::Config cfg;
  cfg.Level = "debug";
  auto l = common::logger::Logger::NewWithSink(cfg, /*isDebug=*/false, std::move(sink));
  if (!l.ok()) throw std::runtime_error(l.error().Message());
  return *l;
}

}  // namespace quorvex::testing

namespace quorvex::common::config {
// Values in failure messages: type and text.
inline void PrintTo(const Value& v, std::ostream* os) {
  *os << KindName(v.kind()) << "(" << ToText(v) << ")";
}
}  // namespace quorvex::common::config
