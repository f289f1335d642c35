#pragma once
// What the drivers remember about tables between one open and the next, for one Host, which owns
// it (new_store_memory, store.h): nothing of it is kept process-wide. A driver keeps something
// here only for a file state that held from before it read the file until after, and only what it
// read in whole. Every member may be called from any thread.
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "base/thread_safety.h"
#include "fu/host/store.h"

namespace fu {

namespace dbf {

// A table file's state: its identity (device, inode), size, modification and change times. Any
// change to a file gives it a new change time.
struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};

  static FileState of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  [[nodiscard]] bool is_of(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

// The record index of a table file, by the file's state.
struct IndexMemo {
  FileState file;
  uint64_t live = 0;
  bool has_deleted = false;
  std::vector<uint64_t> checkpoints;
};

// The code page found for a table file that declares none (UTF-8 in its text, or cp1252 only
// assumed), by the file's state. `icu` and `label` are the static names of a CodePage.
struct CodePageMemo {
  FileState file;
  const char* icu = nullptr;
  const char* label = nullptr;
  bool assumed = false;
};

}  // namespace dbf

class StoreMemory {
 public:
  // DBF: the index of the table file indexed last, so that a table view opened on the table an
  // edit has just written and indexed need not read it all again to count its records.
  void remember_index(dbf::IndexMemo m) EXCLUDES(m_);
  // The index of the file `st` describes, if it is the one remembered.
  bool recall_index(const struct stat& st, dbf::IndexMemo& out) const EXCLUDES(m_);

  // DBF: the code page decided for the last few tables that declare none, so that the pick, the
  // edit and the view of a table read its text for it once.
  void remember_code_page(const dbf::CodePageMemo& m) EXCLUDES(m_);
  // The code page decided for the file `st` describes, if one is remembered for that state.
  bool recall_code_page(const struct stat& st, dbf::CodePageMemo& out) const EXCLUDES(m_);

 private:
  static constexpr size_t kCodePagesKept = 8;
  mutable Mutex m_;
  dbf::IndexMemo index_ GUARDED_BY(m_);
  std::vector<dbf::CodePageMemo> code_pages_ GUARDED_BY(m_);  // the latest last, one per file
};

}  // namespace fu
