/*
 * Keeps one record index and a short list of code pages, each handed back only while the file's
 * state still matches. One mutex covers both, and callers receive copies.
 */
#include "base/store_memory.h"

#include <memory>
#include <vector>

namespace fu {

void StoreMemory::remember_index(dbf::IndexMemo m) {
  MutexLock lock(m_);
  index_ = std::move(m);
}

bool StoreMemory::recall_index(const struct stat& st, dbf::IndexMemo& out) const {
  MutexLock lock(m_);
  if (!index_.file.is_of(st)) return false;
  out = index_;
  return true;
}

void StoreMemory::remember_code_page(const dbf::CodePageMemo& m) {
  MutexLock lock(m_);
  // Matches on device and inode alone, so a newer state of a file replaces its older one.
  std::erase_if(code_pages_,
                [&](const dbf::CodePageMemo& c) { return c.file.dev == m.file.dev && c.file.ino == m.file.ino; });
  // The front is the entry remembered longest ago; recalling does not move it.
  if (code_pages_.size() >= kCodePagesKept) code_pages_.erase(code_pages_.begin());
  code_pages_.push_back(m);
}

bool StoreMemory::recall_code_page(const struct stat& st, dbf::CodePageMemo& out) const {
  MutexLock lock(m_);
  for (const dbf::CodePageMemo& c : code_pages_)
    if (c.file.is_of(st)) {
      out = c;
      return true;
    }
  return false;
}

std::shared_ptr<StoreMemory> new_store_memory() { return std::make_shared<StoreMemory>(); }

}  // namespace fu
