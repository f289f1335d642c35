/*
 * Every method holds the one mutex for its whole body and results leave as copies, so no caller
 * keeps a reference into data that another thread may replace.
 */
#include "store_memory.h"

#include <memory>

namespace fu {

void StoreMemory::remember_index(dbf::IndexMemo m) {
  std::lock_guard lock(m_);
  index_ = std::move(m);
}

bool StoreMemory::recall_index(const struct stat& st, dbf::IndexMemo& out) const {
  std::lock_guard lock(m_);
  if (!index_.is_of(st)) return false;
  out = index_;
  return true;
}

std::optional<uint64_t> StoreMemory::known_count(const sqlite::FileState& s) const {
  std::lock_guard lock(m_);
  for (const auto& [state, count] : counts_)
    if (state == s) return count;
  return std::nullopt;
}

void StoreMemory::keep_count(const sqlite::FileState& s, uint64_t count) {
  std::lock_guard lock(m_);
  // Dropping this file's older count first means a recount evicts no other file; appending at the
  // back leaves the count kept longest ago in front.
  std::erase_if(counts_, [&](const auto& x) { return x.first.dev == s.dev && x.first.ino == s.ino; });
  if (counts_.size() >= kKnownCounts) counts_.erase(counts_.begin());
  counts_.emplace_back(s, count);
}

std::shared_ptr<StoreMemory> new_store_memory() { return std::make_shared<StoreMemory>(); }

}  // namespace fu
