/*
 * Reads the test server's address from the environment, warms up stack traces and hands out
 * temporary directories. The directories are recorded in a shared list under a mutex and deleted
 * by the list's destructor at normal process exit.
 */
#include "support/test_env.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/logger/stacktrace.hpp"

namespace quorvex::testing {

std::string RedisAddress() {
  const char* v = std::getenv("QUORVEX_TEST_REDIS_ADDR");
  return v ? v : "";
}

void WarmStackTraces() {
  // The initializer of a local static runs once, and concurrent callers wait for it to finish.
  static const bool ready = (common::logger::CaptureStack(nullptr), true);
  (void)ready;
}

namespace {

// Removes every directory handed out when the test process ends.
struct TempDirs {
  std::mutex mu;
  std::vector<std::string> paths;
  ~TempDirs() {
    // With an error code, remove_all reports a failure instead of throwing out of the destructor,
    // and a directory already gone is no error.
    std::error_code ec;
    for (const auto& p : paths) std::filesystem::remove_all(p, ec);
  }
};

TempDirs& Dirs() {
  static TempDirs dirs;
  return dirs;
}

}  // namespace

std::string MakeTempDir() {
  std::string tmpl = "/tmp/quorvex-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so `tmpl` then holds the created path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  auto& dirs = Dirs();
  std::lock_guard lock(dirs.mu);
  dirs.paths.push_back(tmpl);
  return tmpl;
}

}  // namespace quorvex::testing
