#include "base/store_memory.h"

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

std::shared_ptr<StoreMemory> new_store_memory() { return std::make_shared<StoreMemory>(); }

}  // namespace fu
