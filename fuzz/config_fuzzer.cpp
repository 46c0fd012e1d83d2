// Fuzz target: the proxy's configuration, from its file and the environment.
//
// The input's first byte picks the file's format (its value modulo 3: YAML, JSON, name=value
// lines); the rest is the file's text up to the first zero byte, and after it "NAME=value"
// lines that become environment variables (each name is given the "MCP_" prefix when it lacks
// it, so that the process's other variables stay as they are). The configuration is then loaded
// as the process entry loads it (`LoadConfig`: the layered store, the typed getters, the
// defaults and the validation).
//
// Properties: no sanitizer report, no exception; a failure comes back wrapped as the process
// entry expects ("failed to load proxy configuration: ..." or "config validation failed: ...");
// a loaded configuration passes its own validation again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "proxy/config/config.hpp"

namespace {

using namespace quorvex;

std::string Directory() {
  std::string dir = "/tmp/quorvex-config-fuzz." + std::to_string(::getpid());
  std::string cmd = "mkdir -p " + dir;
  if (std::system(cmd.c_str()) != 0) fuzz::Fail("cannot create " + dir);
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = Directory();
  static std::vector<std::string> set;
  if (size == 0) return 0;
  for (const auto& name : set) ::unsetenv(name.c_str());
  set.clear();

  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto cut = rest.find('\0');
  std::string_view file = rest.substr(0, cut);
  std::string_view env = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  static const char* kExtensions[] = {"yaml", "json", "env"};
  const std::string path = dir + "/proxy." + kExtensions[data[0] % 3];
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!out) fuzz::Fail("cannot write " + path);
  }

  while (!env.empty()) {
    auto nl = env.find('\n');
    auto line = env.substr(0, nl);
    env = nl == std::string_view::npos ? std::string_view() : env.substr(nl + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos || line.find('\0') != std::string_view::npos) continue;
    std::string name(line.substr(0, eq));
    if (!name.starts_with("MCP_")) name = "MCP_" + name;
    if (::setenv(name.c_str(), std::string(line.substr(eq + 1)).c_str(), 1) == 0) {
      set.push_back(name);
    }
  }

  auto cfg = proxy::config::LoadConfig(common::logger::Logger::Nop(), path);
  if (!cfg) {
    auto text = cfg.error().Message();
    if (!text.starts_with("failed to load proxy configuration: ") &&
        !text.starts_with("config validation failed: ")) {
      fuzz::Fail("a configuration failure is not wrapped: " + text);
    }
    return 0;
  }
  if (auto err = proxy::config::validateConfig(*cfg)) {
    fuzz::Fail("a loaded configuration fails its validation: " + err.Message());
  }
  return 0;
}
