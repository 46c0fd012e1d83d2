/*
 * Decides entry by entry whether a log line passes, counting in one hash table per level behind a
 * single mutex.
 */
#include "common/logger/sampler.hpp"

#include <algorithm>

namespace quorvex::common::logger {
namespace {
constexpr size_t kPurgeAbove = 4096;
}

Sampler::Sampler(int initial, int thereafter, Nanos tick)
    : initial_(std::max(initial, 0)), thereafter_(std::max(thereafter, 0)), tick_(tick) {}

bool Sampler::Allow(Level level, std::string_view message, SystemTime time) {
  if (tick_ <= Nanos::zero()) return true;
  auto index = static_cast<size_t>(static_cast<int>(level) - static_cast<int>(Level::Debug));
  std::lock_guard lock(mu_);
  Table& table = tables_[index];
  auto it = table.find(message);
  if (it == table.end()) {
    // The scan runs only when a new message meets a table of 4096 or more, so repeated messages
    // never pay for it.
    if (table.size() >= kPurgeAbove) {
      std::erase_if(table, [&](const auto& entry) { return entry.second.ends <= time; });
    }
    it = table.emplace(std::string(message), Window{}).first;
  }
  Window& w = it->second;
  if (w.count == 0 || time >= w.ends) {
    w.count = 0;
    w.ends = time + std::chrono::duration_cast<SystemTime::duration>(tick_);
  }
  std::int64_t n = ++w.count;
  if (n <= initial_) return true;
  // With initial 2 and thereafter 3, entries 2, 5, 8 and 11 of a window pass, as does entry 1.
  return thereafter_ > 0 && (n - initial_) % thereafter_ == 0;
}

}  // namespace quorvex::common::logger
