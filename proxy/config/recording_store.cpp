/*
 * Passes reads on to the wrapped store and notes on the way the lower-cased key and the first
 * failure to convert a value that is present. The typed getters go through `note`, while `Get` and
 * `IsSet` only record the key, having no conversion that could fail. The notes are mutable members
 * changed by const reads without a lock, so one view must not be read from several threads at
 * once.
 */
#include "proxy/config/recording_store.hpp"

#include "common/utils/strings.hpp"

namespace quorvex::proxy::config {

namespace cfg = common::config;

template <class T>
common::Result<T> RecordingStore::note(std::string_view key, common::Result<T> r) const {
  // Spellings that differ only in case count as one key: "Server.Port" and "server.port" leave one
  // entry and at most one problem.
  std::string lower = common::utils::ToLowerASCII(key);
  read_.insert(lower);
  // "not found" is no fault: the reader's default applies.
  if (!r.ok() && inner_->IsSet(key) && reported_.insert(lower).second) {
    problems_.push_back(r.error());
  }
  return r;
}

std::optional<cfg::Value> RecordingStore::Get(std::string_view key) const {
  read_.insert(common::utils::ToLowerASCII(key));
  return inner_->Get(key);
}

common::Result<std::string> RecordingStore::String(std::string_view key) const {
  // Asks the inner store directly; `note` records the key on both paths below.
  auto v = inner_->Get(key);
  if (v && (v->IsMap() || v->kind() == cfg::Value::Kind::List)) {
    return note<std::string>(
        key, common::Errorf("configuration key {}: cannot convert {} value to string", key,
                            cfg::KindName(v->kind())));
  }
  return note(key, inner_->String(key));
}

common::Result<int> RecordingStore::Int(std::string_view key) const {
  return note(key, inner_->Int(key));
}

common::Result<std::int64_t> RecordingStore::Int64(std::string_view key) const {
  return note(key, inner_->Int64(key));
}

common::Result<double> RecordingStore::Float64(std::string_view key) const {
  return note(key, inner_->Float64(key));
}

common::Result<bool> RecordingStore::Bool(std::string_view key) const {
  return note(key, inner_->Bool(key));
}

common::Result<common::Nanos> RecordingStore::Duration(std::string_view key) const {
  return note(key, inner_->Duration(key));
}

common::Result<std::vector<std::string>> RecordingStore::StringSlice(std::string_view key) const {
  return note(key, inner_->StringSlice(key));
}

common::Result<cfg::Value::Map> RecordingStore::StringMap(std::string_view key) const {
  return note(key, inner_->StringMap(key));
}

bool RecordingStore::IsSet(std::string_view key) const {
  read_.insert(common::utils::ToLowerASCII(key));
  return inner_->IsSet(key);
}

}  // namespace quorvex::proxy::config
