// A configuration file as a source: YAML ("yaml", "yml"), JSON ("json") or name=value lines
// ("env"), the type taken from the file name's extension.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/config/config.hpp"

namespace quorvex::common::config {

class FileSource : public Source {
 public:
  FileSource(std::string filePath, std::string fileType)
      : filePath_(std::move(filePath)), fileType_(std::move(fileType)) {}

  // Parses the file and merges it into `target`. Lines of an "env" file are stored twice, under
  // the lower-cased name with "_" turned into "." and with "." turned into "_", as strings.
  Error Load(Value::Map& target) override;

  // The tree that a store loads from this file: keys lower-cased; each name of an "env" file is
  // one top-level key. Read and parse failures are "error reading configuration file: <cause>".
  Result<Value::Map> ReadTree() const;

  const std::string& filePath() const { return filePath_; }
  const std::string& fileType() const { return fileType_; }

 private:
  // Existence, accessibility and "not a directory" checks, then the file's bytes.
  Result<std::string> readFile() const;

  std::string filePath_;
  std::string fileType_;
};

// Empty when `path` names an existing file or directory, else the failure of the check
// ("stat <path>: no such file or directory").
Error StatPath(std::string_view path);

// A source for the file at `path`, which must exist and carry one of the extensions json, yaml,
// yml, env (any case).
Result<std::shared_ptr<FileSource>> NewFileSource(std::string_view path);

}  // namespace quorvex::common::config
