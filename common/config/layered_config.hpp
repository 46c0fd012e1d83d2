// The configuration store: one layer of values set by the sources and by `Set`, under which lies
// the environment itself.
//
// Reading a key looks first in the layer; when the layer has no value there (and no value on the
// way to it that is not a map), the environment is asked: a variable bound to the key, then the
// implicit name, which is the environment prefix, "_", and the key upper-cased with "." as "_"
// (prefix "MCP_": auth.client_id is read from MCP__AUTH_CLIENT_ID). Empty variables count as
// unset.
//
// Loading a `FileSource` sets every leaf of the file's tree by its dotted key. Loading an
// `EnvSource` sets the store's environment prefix to the source's, binds its mapping, and merges
// the values it collects into the layer key by key: MCP_SERVER_PORT replaces server.port and keeps
// a server.host that a file set. Since sources load in registration order, a file registered
// before the environment source loses to the variables of the prefix form and wins over the
// implicit names, which are only asked when the layer has nothing.
//
// Getters convert: strings are parsed ("8080", "0x1f", "true", "30s"), booleans count as 0 or 1,
// a duration given as a bare number or a numeric string counts nanoseconds, a single string read
// as a list is split at white space. A value that cannot be converted reads as the zero value with
// an error that names the key and the value's type, never the value itself.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/config/config.hpp"

namespace quorvex::common::config {

class FileSource;
class EnvSource;

class LayeredConfig : public Config {
 public:
  LayeredConfig() = default;
  LayeredConfig(const LayeredConfig&) = delete;
  LayeredConfig& operator=(const LayeredConfig&) = delete;

  std::optional<Value> Get(std::string_view key) const override;
  Result<std::string> String(std::string_view key) const override;
  Result<int> Int(std::string_view key) const override;
  Result<std::int64_t> Int64(std::string_view key) const override;
  Result<double> Float64(std::string_view key) const override;
  Result<bool> Bool(std::string_view key) const override;
  Result<Nanos> Duration(std::string_view key) const override;
  Result<std::vector<std::string>> StringSlice(std::string_view key) const override;
  Result<Value::Map> StringMap(std::string_view key) const override;
  bool IsSet(std::string_view key) const override;

  Error Load() override;
  void RegisterSource(std::shared_ptr<Source> source) override;
  Error Validate() const override;

  // Sets `key` in the layer, creating the maps on its path (a non-map value on the way is
  // replaced).
  void Set(std::string_view key, Value value);
  // Adds a check of `key`, run after loading and by `Validate`, in the order added.
  void AddValidator(std::string_view key, std::shared_ptr<Validator> validator);

 private:
  std::optional<Value> find(std::string_view key) const;
  void set(std::string_view lowerKey, Value value);
  std::string envName(std::string_view lowerKey) const;
  Error bindEnv(const std::string& key, const std::string& variable);
  Error loadFile(const FileSource& source);
  Error loadEnv(EnvSource& source);
  Error loadOther(Source& source);
  Error runValidators() const;

  mutable std::shared_mutex mu_;
  Value::Map values_;
  std::map<std::string, std::vector<std::shared_ptr<Validator>>> validators;
  std::vector<std::shared_ptr<Source>> sources;
  std::string envPrefix_;
  std::map<std::string, std::vector<std::string>> envBindings_;
};

// An empty store with implicit environment lookup on ("." read as "_" in variable names) and no
// prefix until an environment source is loaded.
std::shared_ptr<LayeredConfig> NewLayeredConfig();

}  // namespace quorvex::common::config
