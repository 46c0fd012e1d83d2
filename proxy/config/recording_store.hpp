// A read-only view of a loaded configuration store that remembers what was read through it: the
// keys asked for, and the settings that are present but cannot be read as the type asked for.
// The loader's own readers ignore such values (they read as the zero value); the configuration
// check runs the same readers over this view to name them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/config/config.hpp"

namespace quorvex::proxy::config {

class RecordingStore : public common::config::Config {
 public:
  explicit RecordingStore(std::shared_ptr<common::config::Config> inner)
      : inner_(std::move(inner)) {}

  std::optional<common::config::Value> Get(std::string_view key) const override;
  // A map or a list where text is expected counts as unreadable too.
  common::Result<std::string> String(std::string_view key) const override;
  common::Result<int> Int(std::string_view key) const override;
  common::Result<std::int64_t> Int64(std::string_view key) const override;
  common::Result<double> Float64(std::string_view key) const override;
  common::Result<bool> Bool(std::string_view key) const override;
  common::Result<common::Nanos> Duration(std::string_view key) const override;
  common::Result<std::vector<std::string>> StringSlice(std::string_view key) const override;
  common::Result<common::config::Value::Map> StringMap(std::string_view key) const override;
  bool IsSet(std::string_view key) const override;

  common::Error Load() override { return inner_->Load(); }
  void RegisterSource(std::shared_ptr<common::config::Source> source) override {
    inner_->RegisterSource(std::move(source));
  }
  common::Error Validate() const override { return inner_->Validate(); }

  // Every key asked for, lower case.
  const std::set<std::string>& KeysRead() const { return read_; }
  // One error per unreadable setting, in the order they were first read; each names its key.
  const std::vector<common::Error>& Problems() const { return problems_; }

 private:
  template <class T>
  common::Result<T> note(std::string_view key, common::Result<T> r) const;

  std::shared_ptr<common::config::Config> inner_;
  mutable std::set<std::string> read_;
  mutable std::set<std::string> reported_;
  mutable std::vector<common::Error> problems_;
};

}  // namespace quorvex::proxy::config
