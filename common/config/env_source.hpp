// Process environment variables as a configuration source.
//
// Variables whose names begin with the prefix (case-sensitive) become keys: the prefix is
// removed, the rest split at "_", lower-cased and joined with "." (MCP_SERVER_PORT gives
// server.port), unless the mapping names the variable. Values are typed from their text:
//   - empty text: the empty string;
//   - "true", "yes", "1" / "false", "no", "0": booleans;
//   - text without ",": a decimal integer, else a float, else a duration ("30s"), else the text;
//   - text with ",": the trimmed parts, typed as integers, else floats, else strings. All
//     integers (empty parts skipped): a list of integers; floats and integers: a list of floats;
//     any string: a list of all parts as strings, empty parts included.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/config/config.hpp"

namespace quorvex::common::config {

class EnvSource : public Source {
 public:
  // `mapping` goes from configuration key to variable name.
  EnvSource(std::string prefix, std::map<std::string, std::string> mapping)
      : prefix_(std::move(prefix)), mapping_(std::move(mapping)) {}

  // Adds one nested value per variable; a non-map value met on a key's path is replaced by a map.
  Error Load(Value::Map& target) override;

  const std::string& prefix() const { return prefix_; }
  const std::string& delimiter() const { return delimiter_; }
  const std::map<std::string, std::string>& mapping() const { return mapping_; }

 private:
  std::string prefix_;
  std::string delimiter_ = "_";
  std::map<std::string, std::string> mapping_;
};

std::shared_ptr<EnvSource> NewEnvSource(std::string_view prefix,
                                        std::map<std::string, std::string> mapping = {});

}  // namespace quorvex::common::config
