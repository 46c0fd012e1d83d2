/*
 * Turns a configuration file on disk into a tree of values, picking the parser by a type taken
 * once from the file name. Both reading paths fetch the bytes through readFile on each call, so a
 * later load sees edits made to the file in between. ReadTree returns a separate tree with
 * lower-cased keys, while Load merges into the caller's map and does so only after reading and
 * parsing have succeeded.
 */
#include "common/config/file_source.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/config/file_formats.hpp"
#include "common/utils/strings.hpp"

namespace quorvex::common::config {
namespace {

// "stat config/proxy.yaml: no such file or directory".
Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Errorf("{} {}: {}", op, path, text);
}

}  // namespace

Error StatPath(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return SystemError("stat", path, errno);
  return {};
}

Result<std::shared_ptr<FileSource>> NewFileSource(std::string_view path) {
  struct stat st {};
  // Only a missing file is refused here. Another stat failure, such as denied permission, lets the
  // source be built and comes up again when readFile runs.
  if (::stat(std::string(path).c_str(), &st) != 0 && errno == ENOENT) {
    return Errorf("configuration file does not exist: {}", path);
  }
  // The dot is sought after the last slash, so a dotted directory cannot supply the type:
  // "conf.d/app" has none, "conf.d/app.YML" gives "yml" and ".env" gives "env".
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == base.size()) {
    return Errorf("file type cannot be determined from path: {}", path);
  }
  std::string type = utils::ToLowerASCII(base.substr(dot + 1));
  if (type != "json" && type != "yaml" && type != "yml" && type != "env") {
    return Errorf("unsupported file type: {}", type);
  }
  return std::make_shared<FileSource>(std::string(path), std::move(type));
}

Result<std::string> FileSource::readFile() const {
  struct stat st {};
  if (::stat(filePath_.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return Errorf("configuration file does not exist: {}", filePath_);
    return Errorf("error accessing configuration file: {}", SystemError("stat", filePath_, err));
  }
  if (S_ISDIR(st.st_mode)) {
    return Errorf("configuration path is a directory, not a file: {}", filePath_);
  }
  std::FILE* f = std::fopen(filePath_.c_str(), "rb");
  if (!f) {
    return Errorf("error reading configuration file: {}", SystemError("open", filePath_, errno));
  }
  std::string data;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike, so only ferror tells them apart.
  // errno is copied before fclose can overwrite it.
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) {
    return Errorf("error reading configuration file: {}", SystemError("read", filePath_, err));
  }
  return data;
}

Result<Value::Map> FileSource::ReadTree() const {
  auto data = readFile();
  if (!data.ok()) return data.error();
  Result<Value::Map> tree = Value::Map{};
  if (fileType_ == "yaml" || fileType_ == "yml") {
    tree = ParseYAML(*data);
  } else if (fileType_ == "json") {
    tree = ParseJSON(*data);
  } else if (fileType_ == "env") {
    Value::Map flat;
    // Names that differ only in case share one entry and the last line wins. A name such as
    // "server.port" stays a single key here; LayeredConfig::loadFile splits it at the dot
    // afterwards.
    for (auto& [name, value] : ParseEnvLines(*data)) {
      if (!name.empty()) flat[utils::ToLowerASCII(name)] = std::move(value);
    }
    return flat;
  } else {
    return Errorf("unsupported file type: {}", fileType_);
  }
  if (!tree.ok()) return Errorf("error reading configuration file: {}", tree.error());
  return LowerKeys(*tree);
}

Error FileSource::Load(Value::Map& target) {
  auto data = readFile();
  if (!data.ok()) return data.error();
  Value::Map parsed;
  if (fileType_ == "yaml" || fileType_ == "yml") {
    auto tree = ParseYAML(*data);
    if (!tree.ok()) return Errorf("error parsing YAML configuration: {}", tree.error());
    parsed = std::move(*tree);
  } else if (fileType_ == "json") {
    auto tree = ParseJSON(*data);
    if (!tree.ok()) return Errorf("error parsing JSON configuration: {}", tree.error());
    parsed = std::move(*tree);
  } else if (fileType_ == "env") {
    for (const auto& [name, value] : ParseEnvLines(*data)) {
      if (name.empty()) continue;
      std::string key = utils::ToLowerASCII(name);
      // A name that mixes both signs is not kept in its own form: "a.b_c" is stored as "a.b.c" and
      // "a_b_c".
      std::string dotted = key, underscored = key;
      for (auto& c : dotted) c = c == '_' ? '.' : c;
      for (auto& c : underscored) c = c == '.' ? '_' : c;
      parsed[dotted] = value;
      parsed[underscored] = value;
    }
  } else {
    return Errorf("unsupported file type: {}", fileType_);
  }
  mergeMapValues(target, parsed);
  return {};
}

}  // namespace quorvex::common::config
