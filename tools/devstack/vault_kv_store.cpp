/*
 * Keeps each record as a list of versions, oldest first, under one mutex. Results are copies, so
 * callers use them without the lock.
 */
#include "tools/devstack/vault_kv_store.hpp"

namespace quorvex::devstack {

const common::Error ErrCheckAndSetMismatch =
    common::NewError("check-and-set parameter did not match the current version");

std::optional<KvVersion> KvStore::Read(const std::string& path, std::int64_t version) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(path);
  // A refused check-and-set write to a new path leaves an empty list behind, which counts as no
  // record.
  if (it == records_.end() || it->second.empty()) return std::nullopt;
  if (version == 0) return it->second.back();
  for (const auto& v : it->second) {
    if (v.Version == version) return v;
  }
  return std::nullopt;
}

common::Result<KvVersion> KvStore::Write(const std::string& path, boost::json::object data,
                                         std::optional<std::int64_t> cas) {
  std::lock_guard lock(mu_);
  auto& versions = records_[path];
  std::int64_t current = versions.empty() ? 0 : versions.back().Version;
  if (cas && *cas != current) return ErrCheckAndSetMismatch;
  versions.push_back(
      KvVersion{std::move(data), std::chrono::system_clock::now(), current + 1, std::nullopt});
  // The eleventh write drops version 1; numbering continues from the newest, so numbers are not
  // reused.
  if (versions.size() > kMaxVersions) versions.erase(versions.begin());
  return versions.back();
}

bool KvStore::DeleteLatest(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = records_.find(path);
  if (it == records_.end() || it->second.empty()) return false;
  auto& latest = it->second.back();
  // Only the time is set, and a repeated delete keeps the first one. `Data` stays in place, so
  // callers of Read must check `Deleted`.
  if (!latest.Deleted) latest.Deleted = std::chrono::system_clock::now();
  return true;
}

}  // namespace quorvex::devstack
