#pragma once
// What the drivers remember about tables between one open and the next, for one Host, which owns
// it (new_store_memory, store.h): nothing of it is kept process-wide. A driver keeps something
// here only for a file state that held from before it read the file until after, and only what it
// read in whole. Every member may be called from any thread.
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fu/host/store.h"

namespace fu {

namespace dbf {

// The record index of a table file, by the file's identity (device, inode, size, modification
// and change times; any change to a file gives it a new change time).
struct IndexMemo {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};
  uint64_t live = 0;
  bool has_deleted = false;
  std::vector<uint64_t> checkpoints;

  [[nodiscard]] bool is_of(const struct stat& st) const {
    return dev == st.st_dev && ino == st.st_ino && size == st.st_size && mtime.tv_sec == st.st_mtim.tv_sec &&
           mtime.tv_nsec == st.st_mtim.tv_nsec && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec;
  }
};

}  // namespace dbf

namespace sqlite {

// What tells one state of a database from another without reading it: the file's identity, size
// and times, and the change counter of its header, which every commit of a rollback-journal
// database changes. A write-ahead log may be rewritten in place at the same size within one tick
// of the file times, so a database that has one is told apart by its log's identity, size and
// modification time (not its change time: a connection opened by root gives the log the
// database's owner each time) and by what the header of the log's index (the "-shm" file; SQLite's file format) says of
// the log, which every commit changes: the log's last valid frame, the database's size, the
// running checksum of the log's frames and the salts that change whenever the log starts again.
// (Not the index's own change count and checksum: the first connection to open a database builds
// its index anew, and may count differently.) A log without a usable index (none, a header not
// initialised, or its two copies different because a writer is writing it) gives no state.
struct FileState {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  uint32_t counter = 0;
  bool wal = false;
  uint64_t wal_ino = 0;
  int64_t wal_size = 0, wal_mtime_ns = 0;
  std::array<unsigned char, 24> wal_index{};
  friend bool operator==(const FileState&, const FileState&) = default;
};

}  // namespace sqlite

class StoreMemory {
 public:
  // DBF: the index of the table file indexed last, so that a table view opened on the table an
  // edit has just written and indexed need not read it all again to count its records.
  void remember_index(dbf::IndexMemo m);
  // The index of the file `st` describes, if it is the one remembered.
  bool recall_index(const struct stat& st, dbf::IndexMemo& out) const;

  // SQLite: the record counts of the files counted last, by the state each file was in: a table
  // is opened several times in a row (picked, edited, shown), and counting visits every page.
  // One count a file (its device and inode), of the last kKnownCounts files.
  [[nodiscard]] std::optional<uint64_t> known_count(const sqlite::FileState& s) const;
  void keep_count(const sqlite::FileState& s, uint64_t count);
  static constexpr size_t kKnownCounts = 16;

 private:
  mutable std::mutex m_;
  dbf::IndexMemo index_;
  std::vector<std::pair<sqlite::FileState, uint64_t>> counts_;
};

}  // namespace fu
