// The records of the Vault stand-in's key/value engine (version 2 layout): every write adds a
// version, the newest versions are kept, and a write may be made conditional on the current
// version (check-and-set).
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.hpp"
#include "common/utils/time.hpp"

namespace quorvex::devstack {

// "check-and-set parameter did not match the current version".
extern const common::Error ErrCheckAndSetMismatch;

struct KvVersion {
  boost::json::object Data;
  common::SystemTime Created;
  std::int64_t Version = 0;
  // Set once the version was (soft-)deleted: its data is gone from reads, its number stays.
  std::optional<common::SystemTime> Deleted;
};

class KvStore {
 public:
  // Versions kept per record, as Vault's default "max_versions".
  static constexpr std::size_t kMaxVersions = 10;

  // Version `version` of the record at `path`, the newest when `version` is 0; nullopt when the
  // record or that version does not exist.
  std::optional<KvVersion> Read(const std::string& path, std::int64_t version = 0) const;
  // Stores `data` as the next version. With `cas` the write happens only when the current version
  // equals it (0: the record must not exist yet); otherwise ErrCheckAndSetMismatch.
  common::Result<KvVersion> Write(const std::string& path, boost::json::object data,
                                  std::optional<std::int64_t> cas);
  // Deletes the newest version of the record as Vault's DELETE of a data path does: its data is
  // no longer readable, while the version number stays the current one (a check-and-set write
  // must name it). False when there is no record.
  bool DeleteLatest(const std::string& path);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<KvVersion>, std::less<>> records_;
};

}  // namespace quorvex::devstack
