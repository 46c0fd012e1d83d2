// The check of a configuration before a (re)start: the file named, the "MCP_" environment over
// it, every setting read as the proxy reads it. Nothing is connected to: neither Redis nor any
// other service, and no file is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvex::proxy::config {

struct CheckReport {
  // What would stop the start, or what the proxy would silently read as a default: a file that
  // cannot be read, a setting that cannot be read as its type (named by its key), every failed
  // validation, an unknown log level.
  std::vector<std::string> Errors;
  // Settings no part of the proxy reads, from the file or the environment (a misspelt key, or
  // a short-form variable for a key with "_" inside a segment); the proxy ignores them.
  std::vector<std::string> Warnings;
};

// Checks the configuration file at `path` (which, unlike at start, must exist: there is no
// fallback) with the process's environment.
CheckReport CheckConfig(std::string_view path);

}  // namespace quorvex::proxy::config
