/*
 * Gathers the attributes that describe the process behind the spans. BuildResource starts from the
 * caller's values and folds in one small resource per detector through Resource::Merge, so the
 * order of the detector list decides which value wins. A failed lookup of the host name, system,
 * executable or user leaves its attributes out, whereas a malformed environment list stops the
 * build with an error.
 */
#include "common/telemetry/resource.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/http/request.hpp"

namespace quorvex::common::telemetry {
namespace {

// Returns a view into the caller's characters, so the string behind `s` must outlive the result.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from null, so an unset variable reads as empty and callers
  // treat the two cases alike.
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<Resource> DetectFromEnv() {
  Resource r;
  std::string raw = Env("OTEL_RESOURCE_ATTRIBUTES");
  std::string_view rest = Trim(raw);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto pair = Trim(rest.substr(0, comma));
    // The npos case needs its own branch: npos + 1 wraps to 0, which would put the last pair back
    // into `rest` and loop forever.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Tolerates gaps, as in "a=1,,b=2" or after a trailing comma.
    if (pair.empty()) continue;
    // The first '=' splits the pair, so "k=a=b" gives key "k" and value "a=b".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return Errorf("invalid OTEL_RESOURCE_ATTRIBUTES: missing value in \"{}\"", pair);
    }
    auto key = Trim(pair.substr(0, eq));
    // Decoding comes after both splits, so an escaped comma stays inside its value: "k=1%2C2"
    // gives "1,2". The key is taken as written.
    auto value = http::PercentDecode(Trim(pair.substr(eq + 1)), false);
    if (key.empty()) return Errorf("invalid OTEL_RESOURCE_ATTRIBUTES: missing key in \"{}\"", pair);
    if (!value) return Errorf("invalid OTEL_RESOURCE_ATTRIBUTES: bad escape in \"{}\"", pair);
    SetAttribute(r.Attrs, key, std::move(*value));
  }
  // Runs after the list so that it replaces a "service.name" given there; an empty variable leaves
  // that one in place.
  if (auto name = Env("OTEL_SERVICE_NAME"); !name.empty()) {
    SetAttribute(r.Attrs, "service.name", name);
  }
  return r;
}

Resource DetectHost() {
  Resource r;
  char name[256] = {};
  // The zeroed buffer is one byte longer than the size passed, so even a truncated name ends in a
  // NUL.
  if (gethostname(name, sizeof(name) - 1) == 0)
    SetAttribute(r.Attrs, "host.name", std::string(name));
  return r;
}

Resource DetectOS() {
  Resource r;
  SetAttribute(r.Attrs, "os.type", std::string("linux"));
  utsname u{};
  if (uname(&u) == 0) {
    SetAttribute(r.Attrs, "os.description",
                 std::string(u.sysname) + " " + u.release + " " + u.version);
  }
  return r;
}

Resource DetectProcess() {
  Resource r;
  SetAttribute(r.Attrs, "process.pid", static_cast<std::int64_t>(getpid()));
  char path[4096] = {};
  auto n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n > 0) {
    // readlink writes no terminating NUL; the returned count gives the length.
    std::string exe(path, static_cast<std::size_t>(n));
    auto slash = exe.rfind('/');
    SetAttribute(r.Attrs, "process.executable.name",
                 slash == std::string::npos ? exe : exe.substr(slash + 1));
    SetAttribute(r.Attrs, "process.executable.path", exe);
  }
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // The kernel ends each argument with a NUL. For "app\0-v\0" (7 bytes) `start` goes 0, 4, 7 and
  // the result is "app", "-v"; an empty argument is kept as an empty string.
  for (std::size_t start = 0; start < all.size();) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  SetAttribute(r.Attrs, "process.command_args", std::move(args));
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // A return of 0 with `found` null means the user has no entry. The name points into `buf`, hence
  // the copy.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found) {
    SetAttribute(r.Attrs, "process.owner", std::string(found->pw_name));
  }
  SetAttribute(r.Attrs, "process.runtime.name", std::string("cpp"));
  SetAttribute(r.Attrs, "process.runtime.version", std::to_string(__cplusplus));
#if defined(__clang__)
  SetAttribute(r.Attrs, "process.runtime.description", std::string("clang ") + __clang_version__);
#else
  SetAttribute(r.Attrs, "process.runtime.description", std::string("gcc ") + __VERSION__);
#endif
  return r;
}

Resource DetectSDK() {
  Resource r;
  SetAttribute(r.Attrs, "telemetry.sdk.name", std::string(kSDKName));
  SetAttribute(r.Attrs, "telemetry.sdk.language", std::string("cpp"));
  SetAttribute(r.Attrs, "telemetry.sdk.version", std::string(kSDKVersion));
  return r;
}

Result<Resource> BuildResource(std::string_view serviceName, std::string_view serviceVersion,
                               std::string_view environment,
                               const std::map<std::string, std::string>& extra) {
  Resource r;
  SetAttribute(r.Attrs, "service.name", std::string(serviceName));
  SetAttribute(r.Attrs, "service.version", std::string(serviceVersion));
  SetAttribute(r.Attrs, "deployment.environment", std::string(environment));
  for (const auto& [k, v] : extra) SetAttribute(r.Attrs, k, v);
  auto env = DetectFromEnv();
  if (!env) return env.error();
  // The detectors have all run before the first merge. Each merge overwrites shared keys, so
  // OTEL_SERVICE_NAME beats `serviceName` and also a "service.name" in `extra`.
  for (const auto& detected : {*env, DetectHost(), DetectOS(), DetectProcess(), DetectSDK()}) {
    r = Resource::Merge(r, detected);
  }
  return r;
}

}  // namespace quorvex::common::telemetry
